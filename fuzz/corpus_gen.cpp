// Writes the seed corpora of the fuzz targets: corpus_gen DIR makes DIR/TARGET/NAME for every
// target, with valid inputs of every layout the parsers accept and one input for each refusal.
// Everything is built here, from the formats' rules and the project's own encoder.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "codec.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Set once in main before the first seed, and read by each emit; the seed functions pass only a
// target and a name.
std::string out_dir;
int written = 0;

// The result is ignored because the directory usually exists already, at the latest from the
// second seed of a target on. A directory that could not be made shows up in emit, where fopen
// fails. One level is made per call, so the parent must exist.
void make_dir(const std::string& path) { ::mkdir(path.c_str(), 0777); }

// Creates or truncates the file, so a rerun replaces the seeds of the same names but leaves other
// files in place. Any failure ends the program with status 1; a run that finishes has written
// every seed.
void emit(const char* target, const std::string& name, const Bytes& data) {
  const std::string dir = out_dir + "/" + target;
  make_dir(dir);
  const std::string path = dir + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // An empty seed passes, since fwrite then returns 0, which equals data.size(). fclose belongs to
  // the test because buffered bytes may reach the disk only there, and a full disk would otherwise
  // go unnoticed.
  if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() ||
      std::fclose(f) != 0) {
    std::fprintf(stderr, "corpus_gen: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  ++written;
}

// The length comes from the std::string, so zero bytes inside the text are written too.
void emit(const char* target, const std::string& name, const std::string& text) {
  emit(target, name, Bytes(text.begin(), text.end()));
}

// Speech-like 8-bit samples: two tones and a little noise around 128.
Bytes signal(std::size_t n, unsigned seed) {
  // The output depends on `n` and `seed` alone, so runs on one platform repeat. The seed starts
  // the noise and picks one of five pitches for the first tone: seed 21 gives 21 % 5 = 1, hence
  // 0.05 * 2 radians per sample. The noise takes the top four bits, 0..15, shifted to -8..7.
  Bytes out(n);
  std::uint32_t noise = seed * 2654435761u + 7;
  for (std::size_t i = 0; i < n; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double t = static_cast<double>(i);
    double v = 128 + 70 * std::sin(t * 0.05 * (1 + seed % 5)) + 25 * std::sin(t * 0.9) +
               static_cast<double>(noise >> 28) - 8;
    // Converting a double outside the range of uint8_t is undefined, so the value is bounded
    // first; this matters to whoever raises the amplitudes above.
    if (v < 0) v = 0;
    if (v > 255) v = 255;
    out[i] = static_cast<std::uint8_t>(v);
  }
  return out;
}

// The defaults describe a plain 8-bit mono PCM file at 9600 Hz. A seed changes just the fields it
// is about, so a changed default reaches nearly every WAV seed.
struct WavFields {
  std::uint16_t format = 1, modus = 1, byte_p_spl = 1, bit_p_spl = 8;
  std::uint32_t sample_fq = 9600;
  std::uint32_t sub_length = 16;
};

// Builds the fixed 44-byte header with the samples straight after it. The fields go in unchecked,
// which is how the refused headers are made; only the two lengths follow the data. 200 sample
// bytes give 236 at offset 4 (the file less its first 8 bytes) and 200 at offset 40.
Bytes wav(const WavFields& w, const Bytes& data) {
  Bytes f(44);
  std::memcpy(&f[0], "RIFF", 4);
  bytes::put_u32le(&f[4], static_cast<std::uint32_t>(data.size() + 36));
  std::memcpy(&f[8], "WAVE", 4);
  std::memcpy(&f[12], "fmt ", 4);
  bytes::put_u32le(&f[16], w.sub_length);
  bytes::put_u16le(&f[20], w.format);
  bytes::put_u16le(&f[22], w.modus);
  bytes::put_u32le(&f[24], w.sample_fq);
  bytes::put_u32le(&f[28], w.sample_fq * w.modus * w.byte_p_spl);
  bytes::put_u16le(&f[32], w.byte_p_spl);
  bytes::put_u16le(&f[34], w.bit_p_spl);
  std::memcpy(&f[36], "data", 4);
  bytes::put_u32le(&f[40], static_cast<std::uint32_t>(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// The 16 bytes of a format block; for the extensible format (0xFFFE) 40, with the sub-format
// GUID {sub_format}-0000-0010-8000-00AA00389B71.
Bytes fmt_block(const WavFields& w, std::uint32_t sub_format = 1) {
  Bytes b(w.format == 0xFFFE ? 40 : 16);
  bytes::put_u16le(&b[0], w.format);
  bytes::put_u16le(&b[2], w.modus);
  bytes::put_u32le(&b[4], w.sample_fq);
  // Taken from the bit depth, as byte_p_spl holds a whole frame in the stereo chunk seeds: 16-bit
  // stereo at 8000 Hz gives 8000 * 2 * 2 = 32000, where multiplying by byte_p_spl = 4 would double
  // it.
  bytes::put_u32le(&b[8], w.sample_fq * w.modus * (w.bit_p_spl / 8));
  bytes::put_u16le(&b[12], w.byte_p_spl);
  bytes::put_u16le(&b[14], w.bit_p_spl);
  if (b.size() == 40) {
    bytes::put_u16le(&b[16], 22);  // the size of the extension
    bytes::put_u16le(&b[18], w.bit_p_spl);
    bytes::put_u32le(&b[20], 3);  // front left and right
    bytes::put_u32le(&b[24], sub_format);
    // The GUID after its first four bytes. Its second and third groups are stored little-endian,
    // so 0010 becomes 10 00; the remaining eight bytes stand in the order they are printed.
    const std::uint8_t tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                   0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    std::memcpy(&b[28], tail, sizeof tail);
  }
  return b;
}

struct Chunk {
  const char* id;
  Bytes body;
  // Signed and wider than the 32-bit field, so that -1 can mean "not given" while every value of
  // the field, 0 included, can still be forced.
  std::int64_t size = -1;  // the size field when it is not the body's size
};

// "RIFF", its length, "WAVE", then each chunk with a pad byte after an odd-sized body.
Bytes riff(const std::vector<Chunk>& chunks) {
  Bytes f = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (const Chunk& c : chunks) {
    f.insert(f.end(), c.id, c.id + 4);
    std::uint8_t size[4];
    bytes::put_u32le(size, static_cast<std::uint32_t>(c.size >= 0 ? c.size : c.body.size()));
    f.insert(f.end(), size, size + 4);
    f.insert(f.end(), c.body.begin(), c.body.end());
    // The pad follows the real body, not a forced size, and is not counted in the size field:
    // "hi!" is announced as 3 bytes and takes 4.
    if (c.body.size() % 2 != 0) f.push_back(0);
  }
  // Filled in last, when the total is known; "RIFF" and the length itself are the 8 bytes left
  // out.
  bytes::put_u32le(&f[4], static_cast<std::uint32_t>(f.size() - 8));
  return f;
}

// Sample bytes of `frames` frames in the layout: 8-bit unsigned or 16-bit signed little-endian.
Bytes frames_of(std::size_t frames, std::uint16_t modus, std::uint16_t byte_p_spl, unsigned seed) {
  // One run of samples is dealt to the channels in turn, so left and right are neighbouring values
  // of the same signal.
  const Bytes s = signal(frames * modus, seed);
  Bytes out;
  for (std::uint8_t v : s) {
    if (byte_p_spl == 1) {
      out.push_back(v);
    } else {
      // Spreads 0..255 over the signed 16-bit range with a low byte that is not constantly zero.
      // 128 becomes 0; 100 becomes -28 * 256 + 100 = -7068, which wraps to 0xE464 and is stored as
      // 64 E4.
      const auto word = static_cast<std::uint16_t>((v - 128) * 256 + (v & 0x7F));
      out.push_back(static_cast<std::uint8_t>(word));
      out.push_back(static_cast<std::uint8_t>(word >> 8));
    }
  }
  return out;
}

void wav_seeds() {
  const char* t = "fuzz_wav_loader";
  // Every accepted layout at rates below, at, inside and above the 9600..9699 band.
  for (std::uint16_t modus : {1, 2}) {
    for (std::uint16_t bps : {1, 2}) {
      // Bit depth varies independently of the sample's byte count, so contradictory headers such
      // as one byte with 16 bits occur as well. The samples follow the byte count.
      for (std::uint16_t bits : {8, 16}) {
        for (std::uint32_t fq : {8000u, 9600u, 9650u, 9699u, 9700u, 11025u, 44100u, 4000u}) {
          WavFields w;
          w.modus = modus;
          w.byte_p_spl = bps;
          w.bit_p_spl = bits;
          w.sample_fq = fq;
          emit(t,
               "layout-" + std::to_string(modus) + "ch-" + std::to_string(bps) + "B-" +
                   std::to_string(bits) + "bit-" + std::to_string(fq),
               wav(w, frames_of(300 + fq % 97, modus, bps, fq)));
        }
      }
    }
  }
  // Extreme rates: no divisor (below 10 Hz), tiny divisors, the largest values.
  for (std::uint32_t fq : {0u, 1u, 9u, 10u, 11u, 959u, 960u, 9599u, 2147483648u, 4294967295u}) {
    WavFields w;
    w.sample_fq = fq;
    emit(t, "rate-" + std::to_string(fq), wav(w, signal(64, fq)));
  }
  // Sizes around the header: nothing, less than a header, a header alone, a part of a frame.
  const Bytes header = wav(WavFields{}, {});
  for (std::size_t n : {0u, 1u, 20u, 43u}) {
    emit(t, "short-" + std::to_string(n), Bytes(header.begin(), header.begin() + n));
  }
  emit(t, "header-only", header);
  WavFields stereo16;
  stereo16.modus = 2;
  stereo16.byte_p_spl = 2;
  stereo16.bit_p_spl = 16;
  stereo16.sample_fq = 8000;
  // Three bytes of data where a frame takes four, two channels of two bytes.
  emit(t, "partial-frame", wav(stereo16, {1, 2, 3}));
  // Each refusal, in the order the header is checked.
  for (std::uint16_t modus : {0, 3, 65535}) {
    WavFields w;
    w.modus = modus;
    // The format is wrong too, so the seed has two faults and the outcome depends on which check
    // comes first. The bit-depth seeds below do the same.
    w.format = 2;
    emit(t, "bad-modus-" + std::to_string(modus), wav(w, signal(50, modus)));
  }
  for (std::uint16_t bps : {0, 3, 4}) {
    WavFields w;
    w.byte_p_spl = bps;
    emit(t, "bad-bytes-" + std::to_string(bps), wav(w, signal(50, bps)));
  }
  for (std::uint16_t bits : {0, 4, 24}) {
    WavFields w;
    w.bit_p_spl = bits;
    w.format = 2;
    emit(t, "bad-bits-" + std::to_string(bits), wav(w, signal(50, bits)));
  }
  // 65534 is 0xFFFE, the extensible tag, here in a 16-byte block that has no room for a
  // sub-format.
  for (std::uint16_t format : {0, 2, 3, 65534}) {
    WavFields w;
    w.format = format;
    emit(t, "bad-format-" + std::to_string(format), wav(w, signal(50, format)));
  }
  // A format block that says 18 bytes where 16 are: the chunk walk goes astray, so the fixed
  // header is read and all of it is sample data.
  WavFields longer;
  // The format block starts at offset 20, so 18 bytes lead a walk to offset 38, the middle of
  // "data". It finds "ta" and half of the length as an id, and a size whose high bytes are the
  // first two samples, far past the end.
  longer.sub_length = 18;
  Bytes extra = {0, 0, 'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'};
  Bytes body = signal(200, 3);
  body.insert(body.end(), extra.begin(), extra.end());
  emit(t, "extra-chunk", wav(longer, body));

  // Standard stereo: byte_p_spl the size of a whole frame.
  WavFields st16 = stereo16;
  st16.byte_p_spl = 4;
  emit(t, "frame-size-4", wav(st16, frames_of(400, 2, 2, 21)));
  WavFields st8;
  st8.modus = 2;
  st8.byte_p_spl = 2;
  st8.sample_fq = 11025;
  // Chunks around the samples, as other writers lay them out.
  const Bytes info = {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 6, 0, 0, 0, 'L', 'a', 'v', 'f', 0, 0};
  const Bytes s16 = frames_of(300, 2, 2, 22);
  const Bytes s8 = frames_of(301, 2, 1, 23);
  emit(t, "chunks-list-before-data",
       riff({{"fmt ", fmt_block(st16)}, {"LIST", info}, {"data", s16}}));
  // The "fact" chunk holds the frame count, 45 + 1 * 256 = 301, to agree with s8; in the
  // extensible seed below it is 44 + 256 = 300, for s16. Change them together with the frame
  // counts.
  emit(t, "chunks-after-data",
       riff({{"fmt ", fmt_block(st8)}, {"data", s8}, {"fact", {45, 1, 0, 0}}, {"id3 ", info}}));
  Bytes fmt18 = fmt_block(st16);
  fmt18.insert(fmt18.end(), {0, 0});
  emit(t, "chunks-fmt-18", riff({{"fmt ", fmt18}, {"data", s16}}));
  WavFields ext = st16;
  ext.format = 0xFFFE;
  emit(t, "chunks-extensible-pcm",
       riff({{"fmt ", fmt_block(ext)}, {"fact", {44, 1, 0, 0}}, {"data", s16}}));
  emit(t, "chunks-extensible-float", riff({{"fmt ", fmt_block(ext, 3)}, {"data", s16}}));
  emit(
      t, "chunks-odd-with-pad",
      riff(
          {{"fmt ", fmt_block(WavFields{})}, {"note", {'h', 'i', '!'}}, {"data", signal(99, 24)}}));
  // The length field says 0 although 602 sample bytes follow.
  emit(t, "chunks-data-length-0", riff({{"fmt ", fmt_block(st8)}, {"data", s8, 0}}));
  emit(t, "chunks-data-past-end", riff({{"fmt ", fmt_block(st16)}, {"data", s16, 0x7FFFFFFF}}));
  // With 28 bytes of junk the "fmt " chunk starts at offset 12 + 8 + 28 = 48, beyond the whole of
  // a fixed 44-byte header.
  emit(t, "chunks-junk-before-fmt",
       riff({{"JUNK", Bytes(28, 0)}, {"fmt ", fmt_block(WavFields{})}, {"data", signal(80, 25)}}));
  // Malformed: read from the fixed header.
  emit(t, "chunks-data-before-fmt",
       riff({{"data", signal(60, 26)}, {"fmt ", fmt_block(WavFields{})}}));
  emit(t, "chunks-past-end",
       riff({{"fmt ", fmt_block(WavFields{})}, {"LIST", info, 1000}, {"data", signal(40, 27)}}));
}

// Code bytes of `n` samples from the project's encoder.
Bytes encode(std::size_t n, std::uint8_t comp, unsigned seed) {
  // The codec keeps its state between calls, so it is reset before each start; otherwise a seed's
  // bytes could depend on the seeds encoded before it.
  voxmill::reset_codec();
  voxmill::start_codec(comp);
  const Bytes samples = signal(n, seed);
  Bytes codes(voxmill::max_code_bytes(samples.size()));
  // The buffer is made for the worst case, then cut to the count the encoder returns. The encoder
  // has finished writing before resize runs, so the pointer it was given is still valid.
  codes.resize(voxmill::to_adpcm_block(samples.data(), samples.size(), codes.data()));
  return codes;
}

// A 16-byte header with the compression at offset 10, then the codes as given. `comp` is 16 bits
// wide so that values outside a byte can be written.
Bytes zvd(std::uint16_t comp, const Bytes& codes) {
  Bytes f = {'Z', 'y', 'X', 'E', 'L', 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  bytes::put_u16le(&f[10], comp);
  f.insert(f.end(), codes.begin(), codes.end());
  return f;
}

// The decoder target's input: a flags byte (bit 0: the codec variant of ROM version 6.1, else
// 6.11), the output rate as 32-bit little-endian, then the voice file.
Bytes decoder_input(std::uint8_t flags, std::uint32_t rate, const Bytes& file) {
  Bytes in(5);
  in[0] = flags;
  bytes::put_u32le(&in[1], rate);
  in.insert(in.end(), file.begin(), file.end());
  return in;
}

void zvd_seeds() {
  const char* t = "fuzz_zvd_decoder";
  for (std::uint8_t comp : {1, 2}) {
    for (std::size_t samples : {0u, 3u, 8u, 400u, 1001u, 1002u, 1003u}) {
      // Encoded once for each compression and length, then shared by the ten combinations of rate
      // and flag.
      const Bytes file = zvd(comp, encode(samples, comp, static_cast<unsigned>(samples)));
      for (std::uint32_t rate : {9600u, 8000u, 4800u, 11025u, 44100u}) {
        for (std::uint8_t flags : {0, 1}) {
          emit(t,
               "comp" + std::to_string(comp) + "-" + std::to_string(samples) + "-" +
                   std::to_string(rate) + "-rom" + (flags ? "610" : "611"),
               decoder_input(flags, rate, file));
        }
      }
    }
  }
  // Output rates that leave nothing to resample into, or too much.
  const Bytes file = zvd(2, encode(300, 2, 9));
  for (std::uint32_t rate : {0u, 1u, 9599u, 9601u, 2147483648u, 4294967295u}) {
    emit(t, "rate-" + std::to_string(rate), decoder_input(0, rate, file));
  }
  // Refused compressions, short files, a foreign identifier, 3-bit data cut after 1 or 2 bytes.
  for (std::uint16_t comp : {0, 3, 257, 65535}) {
    emit(t, "comp-" + std::to_string(comp), decoder_input(0, 9600, zvd(comp, signal(30, comp))));
  }
  const Bytes header = zvd(1, {});
  for (std::size_t n : {0u, 5u, 15u}) {
    emit(t, "short-" + std::to_string(n),
         decoder_input(0, 9600, Bytes(header.begin(), header.begin() + n)));
  }
  emit(t, "header-only", decoder_input(0, 9600, header));
  Bytes foreign = zvd(1, signal(40, 4));
  std::memcpy(foreign.data(), "RIFF!", 5);
  emit(t, "foreign-id", decoder_input(0, 9600, foreign));
  emit(t, "maximal-codes", decoder_input(0, 9600, zvd(2, Bytes(60, 0xFF))));
  // Eight 3-bit codes fill three bytes. Lengths 1 and 2 cut the first group short; 4 and 5 put the
  // same remainders after one whole group.
  for (std::size_t n : {1u, 2u, 4u, 5u}) {
    emit(t, "partial-group-" + std::to_string(n), decoder_input(0, 9600, zvd(2, signal(n, 5))));
  }
  // Two bytes, fewer than the five that come before the voice file.
  emit(t, "tiny", Bytes{1, 0x80});
}

void faxlog_seeds() {
  const char* t = "fuzz_faxlog";
  // Each line is written three times: alone, in a log with line feeds and in one with carriage
  // returns. Seeds are named by position, so a line inserted in the middle renames those after it;
  // append instead.
  const char* lines[] = {
      "a,b,c,d,Send,x",
      "a,b,c,d,Send",
      "a,b,c,d,Sending fax,x",
      "a,b,c,d,Spooled,x",
      "a,b,c,d,SEND,x",
      "Send,Send,Send,Send,,x",
      "a,,c,d,Send,x",
      "a,b,c,d,e,Send,x",
      "a,b,c,d,\"Send\"",
      "\"x,y\",b,c,d,Spool,z",
      "\"abc,d,e,f,g,Send,h",
      "a,b,c,\"d\"",
      "\"01/02/97\",\"10:11\",\"555-1234\",\"Fax\",\"Sending\",\"3 pages\",\"\"",
      ",,,,,,,,,,,,,,,,,,,,,,,,,,Send,",
      "\"\"\"\"\"\"\"\"Spool\"\"\"",
  };
  std::string all;
  int i = 0;
  for (const char* line : lines) {
    emit(t, "line-" + std::to_string(i++), std::string(line) + "\n");
    all += line;
    all += "\n";
  }
  emit(t, "log-lf", all);
  std::string crlf;
  for (const char* line : lines) crlf += std::string(line) + "\r\n";
  emit(t, "log-crlf", crlf);
  emit(t, "empty", std::string());
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the "a"
  // of the next line would become part of \x1a.
  emit(t, "eof-byte",
       std::string("a,b,c,d,Send,x\n\x1a"
                   "a,b,c,d,Send,x\n"));
  emit(t, "long-line", std::string(250, 'x') + ",a,b,c,Send,d," + std::string(40, 'y') + "\n");
  std::string many_fields;
  for (int f = 0; f < 40; ++f) many_fields += "f" + std::to_string(f) + ",";
  emit(t, "many-fields", many_fields + "\n");
  // The length is given because the text holds zero bytes; without it the string would end after
  // "a,b". 34 is 16 for the first line, 2 zeros and 16 for the second, and must be recounted when
  // the text changes.
  emit(t, "nul-bytes", std::string("a,b\0,c,d,Send,x\n\0\0a,b,c,d,Spool,x\n", 34));
  emit(t, "no-final-newline", std::string("a,b,c,d,Send,x\na,b,c,d,Send,"));
  Bytes garbage = signal(600, 11);
  emit(t, "garbage", garbage);
}

void listing_seeds() {
  const char* t = "fuzz_listing";
  const std::string header =
      "\n Process and Thread Information\n\n"
      "                                      Parent\n"
      "  Process    Process    Session      Process  Thread\n"
      "   ID         Name        ID           ID\n\n";
  std::string listing = header;
  listing += " 0001 0000 00 C:\\OS2\\SYSINIT.EXE\n";
  listing += " 001F 0001 00 C:\\FAXWORKS\\FAXWORKS.EXE\n";
  listing += " 0020 001F 01 C:\\OS2\\CMD.EXE\n";
  emit(t, "listing", listing);
  emit(t, "listing-crlf",
       " 0001 0000 00 C:\\OS2\\SYSINIT.EXE\r\n 02A0 0001 02 D:\\FAX\\FAXWORKS.EXE\r\n");
  emit(t, "two-matches",
       " 0010 0001 00 /opt/fax/FAXWORKS.EXE\n 0011 0001 00 /opt/fax/FAXWORKS.EXE\n");
  emit(t, "lower-case", " 0010 0001 00 c:\\fax\\faxworks.exe\n");
  emit(t, "longer-name", " 0010 0001 00 C:\\FAX\\MYFAXWORKS.EXE.BAK\n");
  emit(t, "letter-second", " A010 0001 00 FAXWORKS.EXE\n 9F 1 1 FAXWORKS.EXE\n");
  emit(t, "incomplete", " 0010 0001\n 0011\n 0012 0001 00\n 1\n");
  // The first id is the largest that fits 32 bits; the second, of 15 hex digits, does not fit.
  emit(t, "huge-id", " FFFFFFFF 0 0 FAXWORKS.EXE\n 123456789ABCDEF 0 0 FAXWORKS.EXE\n");
  emit(t, "eof-byte", std::string(" 0001 0 0 A.EXE\n\x1a 0002 0 0 FAXWORKS.EXE\n"));
  emit(t, "long-line", " 0003 0 0 " + std::string(300, 'P') + "FAXWORKS.EXE\n");
  emit(t, "empty", std::string());
  std::string many;
  for (int pid = 1; pid < 200; ++pid) {
    char line[64];
    std::snprintf(line, sizeof line, " %04X %04X 00 /usr/bin/PROGRAM%d\n", pid, pid / 2, pid);
    many += line;
  }
  // The one matching program comes last, after 199 others, so a reader has to get through the
  // whole listing to find it.
  many += " 0FA0 0001 00 /opt/FAXWORKS.EXE\n";
  emit(t, "many-processes", many);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  // Must come before the first seed, since emit builds its paths from it.
  out_dir = argv[1];
  make_dir(out_dir);
  wav_seeds();
  zvd_seeds();
  faxlog_seeds();
  listing_seeds();
  std::printf("corpus_gen: %d seeds in %s\n", written, out_dir.c_str());
  return 0;
}
