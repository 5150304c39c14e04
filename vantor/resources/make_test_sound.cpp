// Writes test.wav, the sound of the speaker check: a two-note chime, twice, then a pause
// (16-bit mono PCM, 22050 Hz, 2.5 s). Usage: make_test_sound <output> [<output> ...]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

int main(int argc, char** argv) {
  const int rate = 22050;
  // The length is 22050 * 5 / 2 = 55125 samples, all silent at first, so whatever no note reaches
  // stays a pause.
  std::vector<int16_t> pcm(rate * 5 / 2, 0);
  auto note = [&](double startS, double lenS, double hz) {
    const int from = int(startS * rate), n = int(lenS * rate);
    for (int i = 0; i < n && from + i < int(pcm.size()); ++i) {
      const double t = double(i) / rate;
      // The level climbs to full in 5 ms (t * 200 reaches 1 at t = 0.005), which avoids a click,
      // then decays to about 0.17 at 0.6 s.
      const double envelope = std::min(1.0, t * 200) * std::exp(-3.0 * t);
      const double v = envelope * (std::sin(2 * M_PI * hz * t) + 0.3 * std::sin(4 * M_PI * hz * t));
      // Notes are added to what is already there because they overlap: the second starts at 0.4 s,
      // the first lasts until 0.6 s. The sum is held to -1..1 so that it fits 16 bits.
      pcm[from + i] = int16_t(
          std::lround(std::max(-1.0, std::min(1.0, pcm[from + i] / 32767.0 + 0.6 * v)) * 32767));
    }
  };
  note(0.0, 0.6, 659.25);
  note(0.4, 0.8, 523.25);
  note(1.2, 0.6, 659.25);
  note(1.6, 0.8, 523.25);
  for (int a = 1; a < argc; ++a) {
    std::ofstream out(argv[a], std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = uint32_t(pcm.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 36 header bytes plus 110250 bytes of samples
    // give 110286.
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(pcm.data()), bytes);
    if (!out) {
      std::fprintf(stderr, "make_test_sound: cannot write %s\n", argv[a]);
      return 1;
    }
  }
  return 0;
}
