/*
 * Tests two server replies about the SDM modulator: the one-off dry run and the per-rate axes
 * cache. The dry-run tests check the reply's key set, the design defaults, and that refusals come
 * back as ordinary replies carrying a reject code instead of errors. AxesRig builds an
 * SdmAxesCache from a cheap fake measurement and a spawner that queues each thread body instead of
 * starting it, so each test chooses when, and on which thread, a rate's measurement runs. The axes
 * tests cover one start per rate, cells arriving in order, answers given mid-measurement, and what
 * a throwing measurement, a poisoned lock and a failed start leave behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/server/sdm_axes.hpp"
#include "daemon/server/stderr_log.hpp"

namespace mirel::daemon::server {
namespace {

// Both helpers unwrap with value(), so malformed test text fails loudly instead of passing as an
// empty result.
Json parse(const std::string& text) { return policy::Document::parse(text).value().take(); }
std::string compact(const Json& v) { return policy::write_compact(v).value(); }

// Keys come back in the object's own iteration order, and the expected lists compared against them
// are alphabetical.
std::vector<std::string> keys(const Json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// Reading succeeds even for designs that are refused later, such as order 1, because range checks
// happen in the dry run and not here.
ValidateSdm sdm(const std::string& text) { return ValidateSdm::read(parse(text)).value(); }

TEST(SdmDryRun, DefaultsAndTheFullFigureTable) {
  // Only order and rate are given, so obg 1.5 and internal_hz 705600 come from defaults; dsd64
  // then gives a DoP rate of 176400.0, written with a decimal point because it is a double.
  const Json r = sdm_dry_run(sdm(R"({"order": 5, "rate": "dsd64"})"));
  EXPECT_EQ(keys(r), (std::vector<std::string>{"accepted", "attenuation_db", "dac_analog_floor_db", "design",
                                               "dop_pcm_hz", "effective_snr_db", "idle_tone_dbfs", "idle_tone_hz",
                                               "imd_band_dbfs", "internal_hz", "message", "msa_dbfs",
                                               "msa_window_samples", "obg_measured", "out_of_band_dbfs", "rate",
                                               "reject_code", "settle_us"}));
  EXPECT_EQ(compact(r["design"]), R"({"obg":1.5,"order":5})");
  EXPECT_EQ(r["internal_hz"], 705600);
  EXPECT_EQ(compact(r["dop_pcm_hz"]), "176400.0");
  EXPECT_EQ(compact(r["dac_analog_floor_db"]), "120.0");
  EXPECT_EQ(r["msa_window_samples"], dsp::kMsaWindowSamples);
  EXPECT_EQ(r["rate"], "dsd64");
  // Order 5 at 1.5 is a recommended configuration: every figure measured.
  EXPECT_EQ(r["accepted"], true);
  EXPECT_TRUE(r["message"].is_null());
  EXPECT_TRUE(r["reject_code"].is_null());
  for (const char* k : {"attenuation_db", "effective_snr_db", "msa_dbfs", "obg_measured", "out_of_band_dbfs",
                        "imd_band_dbfs", "settle_us"})
    EXPECT_TRUE(r[k].is_number()) << k;
}

TEST(SdmDryRun, RefusalsAreReplies) {
  // Rate names are matched case-sensitively; an unknown name gets a three-key reply with no design
  // or figures.
  const Json rate_codes[] = {Json("DSD64"), Json("dsd1024"), Json("dsd64fs48"), Json("")};
  for (const Json& name : rate_codes) {
    const Json r = sdm_dry_run(sdm(R"({"order": 5, "rate": )" + compact(name) + "}"));
    const Json want{{"accepted", false},
                    {"message", "知らない DSD レート: " + name.get<std::string>()},
                    {"reject_code", "sdm.rate_family_unsupported"}};
    EXPECT_EQ(compact(r), compact(want));
  }

  // An interpolator the internal rate cannot feed.
  const std::string ja6(dsp::sdm_codes().ja(6));
  // Both internal rates fail to feed the interpolator. The reply then echoes design, internal_hz
  // and rate but leaves out the figure keys, unlike the modulator refusal below.
  for (const char* internal : {"768000", "0"}) {
    const Json r = sdm_dry_run(sdm(std::string(R"({"order": 3, "obg": 1.2, "rate": "dsd64", "internal_hz": )") +
                                   internal + "}"));
    const Json want{{"accepted", false},
                    {"design", Json{{"obg", 1.2}, {"order", 3}}},
                    {"internal_hz", std::stoul(internal)},
                    {"message", ja6},
                    {"rate", "dsd64"},
                    {"reject_code", "sdm.rate_family_unsupported"}};
    EXPECT_EQ(compact(r), compact(want)) << internal;
  }

  // A modulator refusal: the figures that were not measured are null. An
  // order beyond 32 bits never wraps into a valid one.
  for (const char* order : {"1", "4294967299"}) {
    const Json r = sdm_dry_run(sdm(std::string(R"({"order": )") + order + R"(, "rate": "dsd128"})"));
    EXPECT_EQ(r["accepted"], false);
    EXPECT_EQ(r["reject_code"], "sdm.order_out_of_range");
    EXPECT_EQ(r["message"], std::string(dsp::sdm_codes().ja(0)));
    EXPECT_TRUE(r["attenuation_db"].is_null());
    EXPECT_TRUE(r["msa_dbfs"].is_null());
    // dsd128 gives 352800, twice the dsd64 figure.
    EXPECT_EQ(compact(r["dop_pcm_hz"]), "352800.0");
    EXPECT_EQ(r["design"]["order"], std::stoull(order));
  }
}

// A cache whose threads the test runs itself, with a cheap measurement.
struct AxesRig {
  // Guards bodies and spawn_fails, because the spawner can be called from several client threads
  // at once.
  std::mutex m;
  std::vector<std::function<void()>> bodies;
  // Counts only successful starts, which shows how many measuring threads the cache asked for.
  std::atomic<int> spawns{0};
  bool spawn_fails = false;
  // Called before each fake cell is built, so a test can block or throw at a chosen order.
  std::function<void(unsigned)> on_measure = [](unsigned) {};
  std::shared_ptr<SdmAxesCache> cache;

  AxesRig() {
    cache = std::make_shared<SdmAxesCache>(
        [this](unsigned order, std::uint8_t, double obg) {
          on_measure(order);
          dsp::SdmReport r;
          r.order = order;
          r.obg_requested = obg;
          r.accepted = order != 6;
          r.reject = order == 6 ? dsp::SdmReject::msa_too_low : dsp::SdmReject::none;
          r.attenuation_db = -1.0 * order;
          r.effective_snr_db = 100.0 + order;
          r.idle_tone_dbfs = std::numeric_limits<double>::quiet_NaN();
          r.imd_band_dbfs = -150.0;
          return r;
        },
        [this](std::function<void()> body) {
          std::lock_guard<std::mutex> lk(m);
          if (spawn_fails) return false;
          ++spawns;
          bodies.push_back(std::move(body));
          return true;
        });
  }
  // Runs the measuring thread of the n-th start to its end.
  void run(std::size_t n = 0) {
    std::function<void()> body;
    {
      std::lock_guard<std::mutex> lk(m);
      body = bodies.at(n);
    }
    body();
  }
  std::vector<unsigned> orders(const Json& reply) {
    std::vector<unsigned> o;
    for (const Json& c : reply["cells"]) o.push_back(c["order"].get<unsigned>());
    return o;
  }
};

TEST(SdmAxes, OneThreadPerRateAndCellsInOrder) {
  AxesRig rig;
  // The first request starts measuring and answers at once with no cells and measuring true.
  const Json first = sdm_axes("dsd128", rig.cache);
  EXPECT_EQ(compact(first), R"({"cells":[],"dac_analog_floor_db":120.0,"measuring":true,"rate":"dsd128"})");

  // Concurrent first requests of another rate start one thread between them.
  std::vector<std::thread> clients;
  // Eight concurrent first requests for dsd256 add just one start, bringing the total to 2; asking
  // for dsd128 again starts nothing new.
  for (int i = 0; i < 8; ++i) clients.emplace_back([&] { sdm_axes("dsd256", rig.cache); });
  for (auto& t : clients) t.join();
  EXPECT_EQ(rig.spawns.load(), 2);
  EXPECT_EQ(sdm_axes("dsd128", rig.cache)["measuring"], true);
  EXPECT_EQ(rig.spawns.load(), 2);

  rig.run(0);
  const Json done = sdm_axes("dsd128", rig.cache);
  // Running the queued body fills orders 3 to 6 in order and then clears measuring.
  EXPECT_EQ(rig.orders(done), (std::vector<unsigned>{3, 4, 5, 6}));
  EXPECT_EQ(done["measuring"], false);
  EXPECT_EQ(compact(done["cells"][0]),
            R"({"accepted":true,"attenuation_db":-3.0,"effective_snr_db":103.0,"idle_tone_dbfs":null,)"
            R"("imd_band_dbfs":-150.0,"order":3,"reject_code":null})");
  EXPECT_EQ(done["cells"][3]["reject_code"], "sdm.msa_too_low");
  EXPECT_EQ(rig.spawns.load(), 2);
  // The other rate has measured nothing yet.
  EXPECT_EQ(sdm_axes("dsd256", rig.cache)["cells"], Json::array());
}

TEST(SdmAxes, RequestsAnswerWhileARateIsMeasured) {
  AxesRig rig;
  std::mutex m;
  std::condition_variable cv;
  bool at_order_4 = false, release = false;
  // The hook holds the measuring thread at order 4 until released, pausing it after cell 3 and
  // before cell 4.
  rig.on_measure = [&](unsigned order) {
    if (order != 4) return;
    std::unique_lock<std::mutex> lk(m);
    at_order_4 = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  sdm_axes("dsd64", rig.cache);
  std::thread measuring([&] { rig.run(0); });
  {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return at_order_4; });
  }
  // The cache is not locked while a cell is computed.
  const Json partial = sdm_axes("dsd64", rig.cache);
  EXPECT_EQ(rig.orders(partial), (std::vector<unsigned>{3}));
  EXPECT_EQ(partial["measuring"], true);
  {
    std::lock_guard<std::mutex> lk(m);
    release = true;
  }
  cv.notify_all();
  measuring.join();
  EXPECT_EQ(sdm_axes("dsd64", rig.cache)["measuring"], false);
}

TEST(SdmAxes, AStoppedThreadABrokenLockAndAFailedStart) {
  std::vector<std::string> logged;
  // set_log_sink returns the previous sink, which is put back at the end so later tests log
  // normally.
  auto previous = set_log_sink([&](std::string_view line) { logged.emplace_back(line); });

  // A thread that stops after two orders keeps the rate measuring.
  AxesRig stops;
  // The throw at order 5 ends the thread after cells 3 and 4. The rate stays marked measuring, so
  // no second thread starts, and the failure is logged once.
  stops.on_measure = [](unsigned order) {
    if (order == 5) throw std::runtime_error("stopped");
  };
  sdm_axes("dsd512", stops.cache);
  stops.run(0);
  const Json kept = sdm_axes("dsd512", stops.cache);
  EXPECT_EQ(stops.orders(kept), (std::vector<unsigned>{3, 4}));
  EXPECT_EQ(kept["measuring"], true);
  EXPECT_EQ(stops.spawns.load(), 1);
  EXPECT_EQ(logged.size(), 1u);

  // A lock left broken keeps every report out, but requests still answer.
  AxesRig broken;
  sdm_axes("dsd64", broken.cache);
  // Poisoning the state before the body runs drops every report the thread makes, but the reply is
  // still built and shows the rate as still measuring.
  broken.cache->state.set_poisoned(true);
  broken.run(0);
  EXPECT_EQ(compact(sdm_axes("dsd64", broken.cache)),
            R"({"cells":[],"dac_analog_floor_db":120.0,"measuring":true,"rate":"dsd64"})");

  // No thread could start: the mark is taken back and the next request retries.
  AxesRig fails;
  // A failed start gives measuring false and removes the rate's started mark, so the next request
  // tries again and succeeds.
  fails.spawn_fails = true;
  EXPECT_EQ(sdm_axes("dsd128", fails.cache)["measuring"], false);
  EXPECT_TRUE(fails.cache->state.lock()->started.empty());
  fails.spawn_fails = false;
  EXPECT_EQ(sdm_axes("dsd128", fails.cache)["measuring"], true);
  EXPECT_EQ(fails.spawns.load(), 1);

  set_log_sink(std::move(previous));
}

TEST(SdmAxes, AnUnknownNameTouchesNothing) {
  AxesRig rig;
  // Unknown names get a reply with a message and no analog floor, and they neither start a thread
  // nor leave a started mark; the process-wide overload gives the identical reply.
  for (const char* name : {"DSD64", "dsd64fs48", "dsd1024"}) {
    const Json r = sdm_axes(name, rig.cache);
    EXPECT_EQ(compact(r), std::string(R"({"cells":[],"measuring":false,"message":"知らない DSD レート","rate":")") +
                              name + "\"}");
    // The process-wide form makes no cache for it either.
    EXPECT_EQ(sdm_axes(name), r);
  }
  EXPECT_EQ(rig.spawns.load(), 0);
  EXPECT_TRUE(rig.cache->state.lock()->started.empty());
}

}  // namespace
}  // namespace mirel::daemon::server
