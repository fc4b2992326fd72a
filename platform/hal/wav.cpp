/*
 * Writes and reads WAV files of 32-bit IEEE float samples, with every header field stored
 * little-endian. header_f32 builds the fixed 44-byte header with put16 and put32, and write_f32
 * writes that header followed by the raw sample array. read_f32 loads the whole file and walks its
 * RIFF chunks, requiring fmt before data. It returns the channel count, the rate and the samples
 * cut to whole frames. The writer reports success as an empty string, and the reader returns
 * nullopt and fills the optional error.
 */
#include <cstdio>
#include <cstring>

#include "hal/sim.hpp"

namespace mirel::platform::hal::wav {

namespace {
// Lowest byte first: 0x1234 appends 0x34 and then 0x12.
void put16(std::vector<unsigned char>& b, UInt16 v) {
  b.push_back(static_cast<unsigned char>(v & 0xFF));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
void put32(std::vector<unsigned char>& b, UInt32 v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
}
// No bounds check; each caller first makes sure enough bytes remain past p.
UInt16 get16(const unsigned char* p) { return static_cast<UInt16>(p[0] | (p[1] << 8)); }
UInt32 get32(const unsigned char* p) {
  return static_cast<UInt32>(p[0]) | (static_cast<UInt32>(p[1]) << 8) | (static_cast<UInt32>(p[2]) << 16) |
         (static_cast<UInt32>(p[3]) << 24);
}
}  // namespace

// The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the data. Capping
// data32 at 0xFFFFFFFF - 36 keeps 36 + data32 inside 32 bits.
std::vector<unsigned char> header_f32(UInt32 channels, UInt32 rate, UInt64 data_bytes) {
  // Sizes that do not fit the 32-bit fields are written as the largest value.
  const UInt32 data32 = data_bytes > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : static_cast<UInt32>(data_bytes);
  std::vector<unsigned char> h;
  h.reserve(44);
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  put32(h, 36 + data32);
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(h, 16);
  put16(h, 3);  // IEEE float
  put16(h, static_cast<UInt16>(channels));
  put32(h, rate);
  // Byte rate and block align for 4-byte samples: 2 channels at 48000 Hz give 384000 and 8.
  put32(h, rate * channels * 4);
  put16(h, static_cast<UInt16>(channels * 4));
  put16(h, 32);
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  put32(h, data32);
  return h;
}

std::string write_f32(const std::string& path, UInt32 channels, UInt32 rate, const std::vector<float>& samples) {
  // The header stores the channel count in 16 bits, so larger counts are refused before any file
  // is created.
  if (channels == 0 || channels > 0xFFFF) return "channel count out of range";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return "cannot create " + path;
  auto h = header_f32(channels, rate, samples.size() * 4ull);
  bool ok = std::fwrite(h.data(), 1, h.size(), f) == h.size();
  ok = ok && std::fwrite(samples.data(), 4, samples.size(), f) == samples.size();
  // fclose runs even after a failed write, and a failing close also turns the result into an
  // error.
  ok = (std::fclose(f) == 0) && ok;
  return ok ? "" : "cannot write " + path;
}

std::optional<Data> read_f32(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<Data> {
    if (error) *error = path + ": " + why;
    return std::nullopt;
  };
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return fail("cannot open");
  std::vector<unsigned char> bytes;
  unsigned char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  // Needs 12 bytes: the RIFF tag, the size field and the WAVE tag. The RIFF size itself is not
  // checked.
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return fail("not a RIFF/WAVE file");
  Data d;
  bool have_fmt = false;
  std::size_t pos = 12;
  // Each chunk starts with an 8-byte id and size, so the walk stops once a full chunk header no
  // longer fits.
  while (pos + 8 <= bytes.size()) {
    const unsigned char* c = bytes.data() + pos;
    const UInt32 size = get32(c + 4);
    const std::size_t body = pos + 8;
    const std::size_t avail = bytes.size() - body;
    if (std::memcmp(c, "fmt ", 4) == 0) {
      if (size < 16 || avail < 16) return fail("short fmt chunk");
      const unsigned char* p = bytes.data() + body;
      UInt16 tag = get16(p);
      // In the extensible form, the first two bytes of the sub-format at body offset 24 carry the
      // real tag.
      if (tag == 0xFFFE && size >= 40 && avail >= 40) tag = get16(p + 24);  // extensible: sub-format
      if (tag != 3) return fail("not float samples (format tag " + std::to_string(tag) + ")");
      // Bits per sample sit at body offset 14.
      if (get16(p + 14) != 32) return fail("not 32-bit float samples");
      d.channels = get16(p + 2);
      d.rate = get32(p + 4);
      if (d.channels == 0) return fail("zero channels");
      have_fmt = true;
    } else if (std::memcmp(c, "data", 4) == 0) {
      if (!have_fmt) return fail("data before fmt");
      // A writer that stopped early leaves a size beyond the file: take what is there.
      std::size_t len = std::min<std::size_t>(size, avail);
      // Rounds down to whole frames, with channels nonzero by the check above. For 2 channels and
      // 20 bytes, 20 % 8 leaves 16 bytes: 4 samples, 2 frames.
      len -= len % (4 * d.channels);
      d.samples.resize(len / 4);
      std::memcpy(d.samples.data(), bytes.data() + body, len);
      return d;
    }
    // Chunk bodies are padded to even length, so a 7-byte chunk moves the next one 8 bytes past
    // body.
    pos = body + size + (size & 1);
  }
  return fail(have_fmt ? "no data chunk" : "no fmt chunk");
}

}  // namespace mirel::platform::hal::wav
