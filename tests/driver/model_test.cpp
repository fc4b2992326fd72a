// The plug-in's object model: factory, reference counting, properties and
// the exit-clock segment made at initialisation.
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "driver_support.hpp"
#include "exitclock_layout.hpp"
#include "log/log.hpp"

namespace mirel::driver_test {
namespace {

// Short aliases for the three HAL statuses these tests expect most. kBadObject covers a foreign
// driver reference, an unknown object ID, a null address and a null out-pointer alike.
constexpr OSStatus kBadObject = kAudioHardwareBadObjectError;
constexpr OSStatus kUnknown = kAudioHardwareUnknownPropertyError;
constexpr OSStatus kBadSize = kAudioHardwareBadPropertySizeError;
using platform::hal::four_cc;

// Compares the driver's own ClockHeader with the shared layout table, entry by entry in order. A
// field that is added, moved, resized or renamed on either side then fails under its own name
// instead of only as a size mismatch.
TEST(ExitClockLayout, DriverCopyMatchesTheSharedTable) {
  using H = orvek_driver::ClockHeader;
  struct Mine {
    std::string_view name;
    std::size_t offset, width;
  };
// The macro stringises the field, so each row carries the field's name together with its offset
// and width as the driver's struct sees them.
#define FIELD(f) Mine{#f, offsetof(H, f), sizeof(H::f)}
  const Mine mine[] = {FIELD(magic), FIELD(version), FIELD(header_size), FIELD(reserved0),
                       FIELD(timebase_numer), FIELD(timebase_denom), FIELD(sequence), FIELD(exit_frames),
                       FIELD(host_time), FIELD(exit_rate), FIELD(epoch), FIELD(daemon_pid), FIELD(daemon_attached),
                       FIELD(driver_read_count), FIELD(driver_last_read_time), FIELD(driver_pid),
                       FIELD(follow_status), FIELD(applied_ppm), FIELD(measured_ppm), FIELD(span_seconds),
                       FIELD(reserved1)};
#undef FIELD
  // ASSERT, not EXPECT, so the loop below never indexes past the end of the shorter array.
  ASSERT_EQ(std::size(mine), std::size(test::kExitClockTable));
  for (std::size_t i = 0; i < std::size(mine); ++i) {
    EXPECT_EQ(mine[i].name, test::kExitClockTable[i].name);
    EXPECT_EQ(mine[i].offset, test::kExitClockTable[i].offset) << mine[i].name;
    EXPECT_EQ(mine[i].width, test::kExitClockTable[i].width) << mine[i].name;
  }
  // The total size is checked on its own because trailing padding appears in no field row.
  EXPECT_EQ(sizeof(H), test::kExitClockHeaderBytes);
  EXPECT_EQ(orvek_driver::kClockMagic, test::kExitClockMagic);
  EXPECT_EQ(orvek_driver::kClockSegmentBytes, test::kExitClockSegmentBytes);
  // The name is pinned as a literal so that both sides are held to the same shared-memory object
  // name.
  EXPECT_STREQ(orvek_driver::kClockSegmentName, "/orvek-mirel-clock-v1");
}

TEST_F(DriverTest, FactoryAndInterfaceQueries) {
  // RTLD_NOLOAD only returns a handle if the fixture has already loaded the driver, so the factory
  // found here belongs to the same instance as drv_.
  void* h = dlopen(MIREL_TEST_DRIVER_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  auto factory = reinterpret_cast<AudioServerPlugInFactory>(dlsym(h, plugin::kFactoryName));
  ASSERT_NE(factory, nullptr);
  // The factory answers only the plug-in type UUID. Asking it for the driver interface UUID, or
  // passing null, yields null.
  EXPECT_EQ(factory(nullptr, kAudioServerPlugInTypeUUID), static_cast<void*>(drv_));
  EXPECT_EQ(factory(nullptr, kAudioServerPlugInDriverInterfaceUUID), nullptr);
  EXPECT_EQ(factory(nullptr, nullptr), nullptr);
  // Balances the NOLOAD dlopen, which still counted a reference on the library.
  dlclose(h);

  // base is the count after this AddRef. The Release returns base - 1, the count the fixture
  // started with. For example, if the fixture holds 1, AddRef returns 2 and Release returns 1.
  const ULONG base = t_->AddRef(drv_);
  EXPECT_EQ(t_->Release(drv_), base - 1);
  void* out = nullptr;
  // Both accepted queries hand back drv_ itself, and each takes a reference.
  EXPECT_EQ(t_->QueryInterface(drv_, kOrvekIUnknownUUIDBytes, &out), S_OK);
  EXPECT_EQ(out, static_cast<void*>(drv_));
  out = nullptr;
  EXPECT_EQ(t_->QueryInterface(drv_, kOrvekDriverInterfaceUUIDBytes, &out), S_OK);
  EXPECT_EQ(out, static_cast<void*>(drv_));
  // Two queries took two references.
  EXPECT_EQ(t_->AddRef(drv_), base + 2);
  // Undoes the probing AddRef, leaving the count at base + 1 (the starting count plus the two
  // query references).
  t_->Release(drv_);

  // Arbitrary bytes that match neither interface UUID.
  const CFUUIDBytes foreign = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  out = nullptr;
  EXPECT_EQ(t_->QueryInterface(drv_, foreign, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // Expected base + 2 again: the refused query took no reference, so this AddRef lands at the same
  // count as the probe above.
  EXPECT_EQ(t_->AddRef(drv_), base + 2);  // unchanged by the refusal
  t_->Release(drv_);
  // A null out-pointer is refused as a bad object, not as E_NOINTERFACE.
  EXPECT_EQ(t_->QueryInterface(drv_, kOrvekIUnknownUUIDBytes, nullptr), kBadObject);

  // The address of a local int is not the driver reference. Every entry point must therefore
  // compare the pointer itself. AddRef and Release on it report 0 and touch no count.
  int not_ours = 0;
  EXPECT_EQ(t_->QueryInterface(&not_ours, kOrvekIUnknownUUIDBytes, &out), kBadObject);
  EXPECT_EQ(t_->AddRef(&not_ours), 0u);
  EXPECT_EQ(t_->Release(&not_ours), 0u);
  // Give back the two references of the queries.
  t_->Release(drv_);
  // After both releases the count is back at base - 1, where the fixture left it.
  t_->Release(drv_);
}

// One row per object, selector and scope. The selector is kept as four-character text and
// converted at run time.
struct ScalarCase {
  AudioObjectID object;
  const char* selector;
  AudioObjectPropertyScope scope;
  UInt32 size;
  UInt32 value;  // first four bytes
};

// From these rows, object 1 owns two objects and object 2 owns the streams. Object 3 reports
// direction 1 (input) and object 4 reports direction 0 (output), matching the input- and
// output-scoped stream lists.
TEST_F(DriverTest, ScalarPropertiesAnswerTheirSizeAndValue) {
  const AudioObjectPropertyScope g = kAudioObjectPropertyScopeGlobal;
  const ScalarCase cases[] = {
      {1, "bcls", g, 4, four_cc("aobj")}, {1, "clas", g, 4, four_cc("aplg")}, {1, "stdv", g, 4, 0},
      {1, "dev#", g, 4, 2},               {1, "ownd", g, 4, 2},               {2, "bcls", g, 4, four_cc("aobj")},
      {2, "clas", g, 4, four_cc("adev")}, {2, "tran", g, 4, four_cc("virt")}, {2, "akin", g, 4, 2},
      {2, "clkd", g, 4, 0},               {2, "hidn", g, 4, 0},               {2, "ltnc", g, 4, 0},
      {2, "saft", g, 4, 0},               {2, "dflt", g, 4, 1},               {2, "livn", g, 4, 1},
      {2, "sflt", g, 4, 1},               {2, "stdv", g, 4, 1},               {2, "goin", g, 4, 0},
      {2, "ring", g, 4, 16384},           {2, "dch2", g, 8, 1},               {2, "srnd", g, 52, 0},
      {2, "ctrl", g, 0, 0},               {2, "stm#", kAudioObjectPropertyScopeInput, 4, 3},
      {2, "stm#", kAudioObjectPropertyScopeOutput, 4, 4},                     {2, "stm#", g, 8, 3},
      {2, "ownd", kAudioObjectPropertyScopeOutput, 4, 4},                     {2, "nsr#", g, 96, 0},
      {3, "clas", g, 4, four_cc("astr")}, {3, "sdir", g, 4, 1},               {4, "sdir", g, 4, 0},
      {3, "term", g, 4, four_cc("micr")}, {4, "term", g, 4, four_cc("spkr")}, {3, "sact", g, 4, 1},
      {4, "schn", g, 4, 1},               {3, "stdv", g, 4, 2},               {4, "ltnc", g, 4, 0},
      {3, "sfmt", g, 40, 0},              {4, "pft ", g, 40, 0},              {3, "sfma", g, 336, 0},
      {4, "pfta", g, 336, 0},
  };
  for (const auto& c : cases) {
    char sel[5];
    // Copies the four characters and the terminator into a writable buffer for four_cc.
    std::memcpy(sel, c.selector, 5);
    const auto a = addr(four_cc(sel), c.scope);
    SCOPED_TRACE(std::string(c.selector) + " on object " + std::to_string(c.object));
    // Seeded with 99 so that a call returning success without writing the size fails the next
    // check.
    UInt32 size = 99;
    ASSERT_EQ(t_->GetPropertyDataSize(drv_, c.object, 0, &a, 0, nullptr, &size), 0);
    EXPECT_EQ(size, c.size);
    EXPECT_TRUE(t_->HasProperty(drv_, c.object, 0, &a));
    // 400 bytes exceeds the largest answer (336). The alignment suits answers that hold doubles or
    // pointers.
    alignas(8) unsigned char buf[400] = {};
    UInt32 got = 0;
    ASSERT_EQ(t_->GetPropertyData(drv_, c.object, 0, &a, 0, nullptr, sizeof buf, &got, buf), 0);
    EXPECT_EQ(got, c.size);
    // Rows with value 0 and zero-size rows check only the size. Examples are the 52-byte layout
    // and the empty control list.
    if (c.size >= 4 && c.value != 0) {
      UInt32 v;
      std::memcpy(&v, buf, 4);
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST_F(DriverTest, ValuesOfFormatsRatesAndLayout) {
  AudioStreamBasicDescription f{};
  UInt32 got = 0;
  auto a = addr(kAudioStreamPropertyVirtualFormat);
  ASSERT_EQ(t_->GetPropertyData(drv_, 3, 0, &a, 0, nullptr, sizeof f, &got, &f), 0);
  EXPECT_EQ(f.mSampleRate, 48000.0);
  EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
  // 9 is the float flag (1) ORed with the packed flag (8). Two 32-bit channels give the 8 bytes
  // per frame and per packet checked next.
  EXPECT_EQ(f.mFormatFlags, 9u);
  EXPECT_EQ(f.mBytesPerPacket, 8u);
  EXPECT_EQ(f.mFramesPerPacket, 1u);
  EXPECT_EQ(f.mBytesPerFrame, 8u);
  EXPECT_EQ(f.mChannelsPerFrame, 2u);
  EXPECT_EQ(f.mBitsPerChannel, 32u);

  // Each ranged description is 56 bytes (a 40-byte format plus a 16-byte range), so six of them
  // fill the 336 bytes listed above. Every rate is a fixed point whose minimum equals its maximum.
  AudioStreamRangedDescription ranged[6];
  a = addr(kAudioStreamPropertyAvailablePhysicalFormats);
  ASSERT_EQ(t_->GetPropertyData(drv_, 4, 0, &a, 0, nullptr, sizeof ranged, &got, ranged), 0);
  const double rates[] = {44100, 48000, 88200, 96000, 176400, 192000};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(ranged[i].mFormat.mSampleRate, rates[i]);
    EXPECT_EQ(ranged[i].mSampleRateRange.mMinimum, rates[i]);
    EXPECT_EQ(ranged[i].mSampleRateRange.mMaximum, rates[i]);
  }
  // A 100-byte buffer holds one whole entry.
  ASSERT_EQ(t_->GetPropertyData(drv_, 4, 0, &a, 0, nullptr, 100, &got, ranged), 0);
  // 100 / 56 gives one whole entry of 56 bytes. The 44 bytes left over stay unused rather than
  // receiving a partial entry.
  EXPECT_EQ(got, 56u);

  // 52 bytes is the 12-byte layout header plus two 20-byte channel descriptions. Tag 0 means the
  // descriptions themselves carry the layout. Labels 1 and 2 are the standard left and right
  // labels.
  alignas(8) unsigned char layout[52];
  a = addr(kAudioDevicePropertyPreferredChannelLayout);
  ASSERT_EQ(t_->GetPropertyData(drv_, 2, 0, &a, 0, nullptr, sizeof layout, &got, layout), 0);
  const auto* l = reinterpret_cast<const AudioChannelLayout*>(layout);
  EXPECT_EQ(l->mChannelLayoutTag, 0u);
  EXPECT_EQ(l->mNumberChannelDescriptions, 2u);
  EXPECT_EQ(l->mChannelDescriptions[0].mChannelLabel, 1u);
  EXPECT_EQ(l->mChannelDescriptions[1].mChannelLabel, 2u);
}

TEST_F(DriverTest, ArraysAreCutToWholeEntriesScalarsRefuseShortBuffers) {
  AudioValueRange r[6] = {};
  UInt32 got = 0;
  auto a = addr(kAudioDevicePropertyAvailableNominalSampleRates);
  // Ranges are 16 bytes each, so a 40-byte buffer takes two (32 bytes). The second range is the
  // fixed 48000 Hz rate.
  ASSERT_EQ(t_->GetPropertyData(drv_, 2, 0, &a, 0, nullptr, 40, &got, r), 0);
  EXPECT_EQ(got, 32u);
  EXPECT_EQ(r[0].mMinimum, 44100.0);
  EXPECT_EQ(r[1].mMaximum, 48000.0);

  AudioObjectID ids[2] = {};
  a = addr(kAudioDevicePropertyStreams);
  // Room for one 4-byte ID only, which is the input stream's ID, 3.
  ASSERT_EQ(t_->GetPropertyData(drv_, 2, 0, &a, 0, nullptr, 4, &got, ids), 0);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(ids[0], 3u);

  a = addr(kAudioPlugInPropertyDeviceList);
  got = 7;
  // 2 bytes cannot hold one 4-byte ID. The call still succeeds and reports 0 bytes, overwriting
  // the seeded 7.
  ASSERT_EQ(t_->GetPropertyData(drv_, 1, 0, &a, 0, nullptr, 2, &got, ids), 0);
  EXPECT_EQ(got, 0u);

  Float64 rate = 0;
  a = addr(kAudioDevicePropertyNominalSampleRate);
  // Scalars are all-or-nothing: the Float64 rate needs 8 bytes and the class needs 4, so a shorter
  // buffer gives kBadSize.
  EXPECT_EQ(t_->GetPropertyData(drv_, 2, 0, &a, 0, nullptr, 4, &got, &rate), kBadSize);
  UInt32 v = 0;
  a = addr(kAudioObjectPropertyClass);
  EXPECT_EQ(t_->GetPropertyData(drv_, 3, 0, &a, 0, nullptr, 3, &got, &v), kBadSize);

  // A zero-byte answer needs no buffer: a host that sized an empty list to
  // nothing may pass none. A buffer is still needed when bytes would go there.
  struct Empty {
    AudioObjectID object;
    AudioObjectPropertySelector sel;
    UInt32 in_size;
    OSStatus status;
  };
  // The sample-rate row passes because 8 bytes is under one 16-byte range, so nothing would be
  // written. The nominal-rate row fails on size before the missing buffer matters. The streams row
  // would write an ID, so the missing buffer is refused as a bad object.
  const Empty empty[] = {{2, kAudioObjectPropertyControlList, 0, 0},
                         {1, kAudioPlugInPropertyDeviceList, 0, 0},
                         {2, kAudioDevicePropertyAvailableNominalSampleRates, 8, 0},
                         {2, kAudioDevicePropertyNominalSampleRate, 0, kBadSize},
                         {2, kAudioDevicePropertyStreams, 4, kBadObject}};
  for (const auto& e : empty) {
    SCOPED_TRACE(e.sel);
    a = addr(e.sel);
    got = 7;
    EXPECT_EQ(t_->GetPropertyData(drv_, e.object, 0, &a, 0, nullptr, e.in_size, &got, nullptr), e.status);
    if (e.status == 0) {
      EXPECT_EQ(got, 0u);
    }
  }
}

std::string text(CFStringRef s) {
  char buf[256] = {};
  if (s == nullptr || !CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8)) return "<none>";
  return buf;
}

TEST_F(DriverTest, NamesAndUIDTranslation) {
  // got must be 8, the size of a CFStringRef on a 64-bit host. The lambda owns each returned
  // string and releases it once it has been copied.
  auto str = [&](AudioObjectID obj, AudioObjectPropertySelector sel) {
    CFStringRef s = nullptr;
    UInt32 got = 0;
    const auto a = addr(sel);
    EXPECT_EQ(t_->GetPropertyData(drv_, obj, 0, &a, 0, nullptr, sizeof s, &got, &s), 0);
    EXPECT_EQ(got, 8u);
    std::string t = text(s);
    CFRelease(s);
    return t;
  };
  EXPECT_EQ(str(2, kAudioObjectPropertyName), "Orvek Mirel");
  EXPECT_EQ(str(2, kAudioObjectPropertyManufacturer), "Orvek");
  EXPECT_EQ(str(1, kAudioObjectPropertyManufacturer), "Orvek");
  // The resource bundle is an empty string, not a missing one.
  EXPECT_EQ(str(1, kAudioPlugInPropertyResourceBundle), "");
  const std::string uid = str(2, kAudioDevicePropertyDeviceUID);
  EXPECT_FALSE(uid.empty());
  EXPECT_NE(str(2, kAudioDevicePropertyModelUID), uid);

  const auto a = addr(kAudioPlugInPropertyTranslateUIDToDevice);
  // The qualifier is the CFStringRef itself, passed by address with qsize as its claimed size. The
  // answer is one 4-byte object ID.
  auto translate = [&](CFStringRef q, UInt32 qsize, AudioObjectID* out) {
    UInt32 got = 0;
    return t_->GetPropertyData(drv_, 1, 0, &a, qsize, q ? &q : nullptr, 4, &got, out);
  };
  CFStringRef mine = CFStringCreateWithCString(nullptr, uid.c_str(), kCFStringEncodingUTF8);
  CFStringRef other = CFStringCreateWithCString(nullptr, "Sim Output:sim", kCFStringEncodingUTF8);
  AudioObjectID found = 77;
  EXPECT_EQ(translate(mine, 8, &found), 0);
  EXPECT_EQ(found, 2u);
  // An unknown UID is not an error: the call succeeds and reports kAudioObjectUnknown.
  EXPECT_EQ(translate(other, 8, &found), 0);
  EXPECT_EQ(found, kAudioObjectUnknown);
  // A missing qualifier, or one claimed at 4 bytes instead of the pointer's 8, is refused on size.
  EXPECT_EQ(translate(nullptr, 0, &found), kBadSize);
  EXPECT_EQ(translate(mine, 4, &found), kBadSize);
  CFRelease(mine);
  CFRelease(other);
}

TEST_F(DriverTest, RefusalsAndSettability) {
  UInt32 size = 0;
  auto a = addr(kAudioObjectPropertyOwner);
  // Object 1 has no owner property, so it is unknown there and HasProperty agrees.
  EXPECT_EQ(t_->GetPropertyDataSize(drv_, 1, 0, &a, 0, nullptr, &size), kUnknown);
  EXPECT_FALSE(t_->HasProperty(drv_, 1, 0, &a));
  a = addr(kAudioObjectPropertyClass);
  // Objects 5 and 0 do not exist, and a null address is refused the same way as a bad object.
  EXPECT_EQ(t_->GetPropertyDataSize(drv_, 5, 0, &a, 0, nullptr, &size), kBadObject);
  EXPECT_EQ(t_->GetPropertyDataSize(drv_, 0, 0, &a, 0, nullptr, &size), kBadObject);
  EXPECT_EQ(t_->GetPropertyDataSize(drv_, 2, 0, nullptr, 0, nullptr, &size), kBadObject);
  int not_ours = 0;
  auto foreign = reinterpret_cast<AudioServerPlugInDriverRef>(&not_ours);
  EXPECT_EQ(t_->GetPropertyDataSize(foreign, 2, 0, &a, 0, nullptr, &size), kBadObject);
  EXPECT_FALSE(t_->HasProperty(foreign, 2, 0, &a));
  EXPECT_FALSE(t_->HasProperty(drv_, 2, 0, nullptr));
  // On a valid reference the driver does not create or destroy devices.
  EXPECT_EQ(t_->CreateDevice(drv_, nullptr, nullptr, nullptr), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(t_->DestroyDevice(drv_, 2), kAudioHardwareUnsupportedOperationError);
  // A reference or object that is not ours is named as such before anything else.
  EXPECT_EQ(t_->CreateDevice(foreign, nullptr, nullptr, nullptr), kBadObject);
  EXPECT_EQ(t_->DestroyDevice(foreign, 2), kBadObject);
  // An unknown object ID is reported before the unsupported operation.
  EXPECT_EQ(t_->DestroyDevice(drv_, 9), kBadObject);
  // Object 3 is a stream, so I/O on it is refused as a bad object.
  EXPECT_EQ(t_->BeginIOOperation(drv_, 3, 0, 0, 0, nullptr), kBadObject);
  // Aborting a configuration change is accepted even with no change info.
  EXPECT_EQ(t_->AbortDeviceConfigurationChange(drv_, 2, 0, nullptr), 0);

  struct Settable {
    AudioObjectID obj;
    AudioObjectPropertySelector sel;
    bool settable;
  };
  // Only the device's nominal rate and the streams' formats are settable. The same selectors on
  // the wrong object, or on unknown object 9, report not settable with status 0, unlike the size
  // query.
  const Settable cases[] = {{2, kAudioDevicePropertyNominalSampleRate, true},
                            {2, kAudioObjectPropertyName, false},
                            {3, kAudioStreamPropertyVirtualFormat, true},
                            {4, kAudioStreamPropertyPhysicalFormat, true},
                            {3, kAudioDevicePropertyNominalSampleRate, false},
                            {1, kAudioDevicePropertyNominalSampleRate, false},
                            {9, kAudioStreamPropertyVirtualFormat, false}};
  for (const auto& c : cases) {
    // Seeded with 7 (non-zero) so that a call leaving it untouched fails the rows that expect
    // false.
    Boolean s = 7;
    const auto ad = addr(c.sel);
    EXPECT_EQ(t_->IsPropertySettable(drv_, c.obj, 0, &ad, &s), 0);
    EXPECT_EQ(s != 0, c.settable) << c.obj;
  }
  Boolean s = 0;
  // A null out-pointer and a foreign reference are both bad objects.
  EXPECT_EQ(t_->IsPropertySettable(drv_, 2, 0, &a, nullptr), kBadObject);
  EXPECT_EQ(t_->IsPropertySettable(foreign, 2, 0, &a, &s), kBadObject);
}

TEST_F(DriverTest, ClientsAreLoggedWithPidAndBundle) {
  platform::log::Recorder rec;
  CFStringRef bundle = CFStringCreateWithCString(nullptr, "com.example.player", kCFStringEncodingUTF8);
  // Client ID 5, process ID 4321, native endian, and the bundle ID. The recorder captures every
  // log line emitted in this scope.
  const AudioServerPlugInClientInfo info{5, 4321, 1, bundle};
  EXPECT_EQ(t_->AddDeviceClient(drv_, 2, &info), 0);
  EXPECT_EQ(t_->AddDeviceClient(drv_, 2, nullptr), 0);
  EXPECT_EQ(t_->RemoveDeviceClient(drv_, 2, &info), 0);
  EXPECT_EQ(t_->AddDeviceClient(drv_, 3, &info), kBadObject);
  CFRelease(bundle);
  const auto lines = rec.lines();
  // Three lines: the two adds and the removal. The add on stream object 3 is refused before
  // anything is logged. The null client logs pid -1 with an empty bundle, and the removal logs
  // only the pid.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].category, "hal");
  EXPECT_EQ(lines[0].text, "クライアント接続: pid=4321 bundle=com.example.player");
  EXPECT_EQ(lines[1].text, "クライアント接続: pid=-1 bundle=");
  EXPECT_EQ(lines[2].text, "クライアント切断: pid=4321");
}

// Bundle IDs are cut to at most 256 bytes, never inside a UTF-8 sequence. For example, a253 + a
// 3-byte character ends exactly at byte 256 and is kept whole. After a255, the next character
// would span bytes 256–258 and is dropped, leaving 255 bytes. Similarly, the 4-byte sequence after
// a254 would span bytes 255–258 and is dropped.
TEST_F(DriverTest, LongBundleIdsAreCutToWholeCharactersWithin256Bytes) {
  const std::string a253(253, 'a'), a254(254, 'a'), a255(255, 'a');
  std::string kana;  // 3 bytes a character: 85 of them fill 255 bytes
  for (int i = 0; i < 90; ++i) kana += "ア";
  struct Case {
    const char* what;
    std::string id;
    std::string logged;
  };
  const Case cases[] = {
      {"exactly 256 bytes", std::string(256, 'b'), std::string(256, 'b')},
      {"longer ASCII", std::string(300, 'c'), std::string(256, 'c')},
      {"3-byte character ending at byte 256", a253 + "日", a253 + "日"},
      {"3-byte character straddling byte 256", a255 + "日本", a255},
      {"4-byte character straddling byte 256", a254 + "\xF0\x9F\x8E\xB5", a254},
      {"only multi-byte characters", kana, kana.substr(0, 255)},
  };
  for (const Case& c : cases) {
    // A fresh recorder per case, so each case sees only its own log line.
    platform::log::Recorder rec;
    CFStringRef bundle = CFStringCreateWithCString(nullptr, c.id.c_str(), kCFStringEncodingUTF8);
    // Guards against a string that the UTF-8 conversion rejected.
    ASSERT_NE(bundle, nullptr) << c.what;
    const AudioServerPlugInClientInfo info{5, 4321, 1, bundle};
    EXPECT_EQ(t_->AddDeviceClient(drv_, 2, &info), 0);
    CFRelease(bundle);
    const auto lines = rec.lines();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].text, "クライアント接続: pid=4321 bundle=" + c.logged) << c.what;
  }
}

TEST_F(DriverTest, InitializeCreatesTheSegmentWithItsHeader) {
  shm_unlink(shm_.c_str());  // the load may have made it already
  platform::log::Recorder rec;
  ASSERT_EQ(initialize(), 0);
  // A freshly created segment holds a header of the expected version, the host's timebase,
  // sequence 0, the driver's own pid and follow status 0. All 4096 - 112 bytes after the header
  // are zero.
  SegmentView seg(shm_);
  ASSERT_TRUE(seg.ok());
  EXPECT_EQ(seg.get<std::uint32_t>("magic"), test::kExitClockMagic);
  EXPECT_EQ(seg.get<std::uint32_t>("version"), 1u);
  EXPECT_EQ(seg.get<std::uint32_t>("header_size"), 112u);
  mach_timebase_info_data_t tb{};
  mach_timebase_info(&tb);
  EXPECT_EQ(seg.get<std::uint64_t>("timebase_numer"), tb.numer);
  EXPECT_EQ(seg.get<std::uint64_t>("timebase_denom"), tb.denom);
  EXPECT_EQ(seg.get<std::uint64_t>("sequence"), 0u);
  EXPECT_EQ(seg.get<std::uint32_t>("driver_pid"), static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(seg.get<std::uint32_t>("follow_status"), 0u);
  for (std::size_t i = 112; i < 4096; ++i) ASSERT_EQ(seg.bytes()[i], 0) << i;
  struct stat st {};
  const int fd = shm_open(shm_.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  fstat(fd, &st);
  close(fd);
  EXPECT_EQ(st.st_size, 4096);
  // Mode 0666 gives every user read and write access to the segment.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  const auto lines = rec.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Two lines: the segment's setup, marked as newly made, then initialisation completing at 48000
  // Hz with the segment present.
  EXPECT_EQ(lines[0].text, "出口クロックの帰り道を用意した: " + shm_ + "（新規）");
  EXPECT_EQ(lines[1].text, "Initialize 完了（公称 48000 Hz / 出口クロックの帰り道 あり）");
}

TEST_F(DriverTest, InitializeReusesAValidSegmentKeepingTheDaemonFields) {
  ASSERT_EQ(initialize(), 0);
  {
    SegmentView seg(shm_);
    // publish moves the sequence to 2 and stores the frame count. The two pokes make the
    // driver-owned fields differ from what a fresh start writes.
    seg.publish(1000, 2000);
    seg.put<std::uint32_t>("driver_pid", 1);
    seg.put<std::uint32_t>("follow_status", 2);
  }
  platform::log::Recorder rec;
  ASSERT_EQ(initialize(), 0);
  SegmentView seg(shm_);
  // Reuse keeps the published sequence and frames but rewrites driver_pid to this process and
  // resets follow_status to 0. The log marks the segment as reused rather than new.
  EXPECT_EQ(seg.get<std::uint64_t>("sequence"), 2u);
  EXPECT_EQ(seg.get<std::uint64_t>("exit_frames"), 1000u);
  EXPECT_EQ(seg.get<std::uint32_t>("driver_pid"), static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(seg.get<std::uint32_t>("follow_status"), 0u);
  ASSERT_FALSE(rec.lines().empty());
  EXPECT_EQ(rec.lines()[0].text, "出口クロックの帰り道を用意した: " + shm_ + "（再利用）");
}

TEST_F(DriverTest, InvalidSegmentsAreLeftAloneAndTheDeviceRunsFree) {
  struct Case {
    const char* what;
    std::size_t size;
    std::uint32_t version;
    const char* log;
  };
  // One case has the right size but the wrong version; the other is too small to hold a header.
  // Each must produce an error line, and initialisation must continue without the segment.
  const Case cases[] = {
      {"older layout", 4096, 2, "帰り道の版図が違う（magic=1330463564 version=2 header=112）。自走で続行"},
      {"too small", 64, 1, "帰り道の大きさが違う（64 バイト）。自走で続行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shm_unlink(shm_.c_str());
    // Created with 0600 here, so the driver finds an existing object rather than making its own.
    const int fd = shm_open(shm_.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.size)), 0);
    std::vector<unsigned char> bytes(c.size, 0);
    const std::uint32_t head[3] = {test::kExitClockMagic, c.version, 112};
    // std::min keeps the 12-byte header copy inside buffers smaller than the header.
    std::memcpy(bytes.data(), head, std::min(sizeof head, c.size));
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
    platform::log::Recorder rec;
    ASSERT_EQ(initialize(), 0);
    const auto lines = rec.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, c.log);
    EXPECT_EQ(lines[0].level, platform::log::Level::error);
    EXPECT_EQ(lines[1].text, "Initialize 完了（公称 48000 Hz / 出口クロックの帰り道 なし）");
    // Nothing of ours was written into it.
    const int rfd = shm_open(shm_.c_str(), O_RDONLY, 0);
    std::vector<unsigned char> after(c.size);
    ASSERT_EQ(pread(rfd, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
    close(rfd);
    // Byte-for-byte equality shows the driver wrote nothing into a segment it rejected.
    EXPECT_EQ(after, bytes);
  }
}

}  // namespace
}  // namespace mirel::driver_test
