#include "platform/text/escape.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define NODECLIENT_X86_64 1
// The AVX2 engine's functions are compiled for AVX2 alone; the rest of the program is not.
#define NODECLIENT_AVX2 __attribute__((target("avx2,popcnt")))
#endif

#include "platform/base/byte_buffer.h"
#include "platform/base/xor_key.h"

namespace nodeclient::json {

namespace {

// The escape of each ASCII byte that needs one, padded to eight bytes so that it is written with one
// fixed-size copy whatever the byte: text and count, no branch on the byte.
struct Escape {
  char text[7];
  unsigned char size;
};
constexpr auto kEscapes = [] {
  std::array<Escape, 128> table{};
  constexpr char kHex[] = "0123456789abcdef";
  for (unsigned b = 0; b < 128; ++b) {
    Escape& e = table[b];
    char shortForm = b == '"' ? '"' : b == '\\' ? '\\' : b == '\b' ? 'b' : b == '\f' ? 'f' : b == '\n' ? 'n'
                   : b == '\r' ? 'r' : b == '\t' ? 't' : 0;
    e.text[0] = '\\';
    if (shortForm) {
      e.text[1] = shortForm;
      e.size = 2;
    } else {  // '<', '>', '&' and the other control characters
      const char u[] = {'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      for (unsigned k = 0; k < 5; ++k) e.text[1 + k] = u[k];
      e.size = 6;
    }
  }
  return table;
}();
static_assert(sizeof(Escape) == 8);

// Writes the escape of an ASCII byte that needs one; gives the end of what was written. Up to six
// bytes past that end are written too (the callers' margin takes them).
inline char* writeEscape(char* o, unsigned char b) {
  std::memcpy(o, &kEscapes[b], sizeof(Escape));
  return o + kEscapes[b].size;
}

// Room past the budget for what one step may write: a block of 32 bytes that all need six-byte
// escapes, and what a fixed-size copy spills past its end.
constexpr std::size_t kMargin = 256;

// Texts up to this size are escaped one character at a time; past the budget they need room only for
// what one escape's fixed-size copy spills (8 bytes at most).
constexpr std::size_t kShort = 32;
constexpr std::size_t kShortMargin = 16;

// The output is masked a batch at a time, while the batch is still in the cache.
constexpr std::size_t kMaskBatch = 4096;

// The Width bytes at p, of which those marked (a bit each) need a look: the plain stretches between
// them are copied Width bytes at a time from a padded copy of the block (the output's margin takes
// what spills over), the marked ASCII bytes escaped. Stops at a marked byte of 0x80 or above, which
// the caller takes one character at a time: gives false then, with p at that byte.
template <std::size_t Width>
inline bool escapeMarked(const char*& p, char*& o, std::uint64_t marked) {
  char block[2 * Width];
  std::memcpy(block, p, Width);
  std::memset(block + Width, 0, Width);
  unsigned done = 0;
  while (marked != 0) {
    auto k = static_cast<unsigned>(__builtin_ctzll(marked));
    std::memcpy(o, block + done, Width);
    o += k - done;
    done = k;
    auto b = static_cast<unsigned char>(p[k]);
    if (b >= 0x80) {
      p += done;
      return false;
    }
    o = writeEscape(o, b);
    done = k + 1;
    marked &= marked - 1;
  }
  std::memcpy(o, block + done, Width);
  o += Width - done;
  p += Width;
  return true;
}

// What one engine does a block at a time: escape blocks from p while a whole one is left and o is
// below limit, stopping early at a byte of 0x80 or above (p is left at its block's first such byte);
// and count what escaping adds, stopping likewise.
struct Engine {
  std::size_t width;
  void (*escape)(const char*& p, const char* end, char*& o, const char* limit);
  std::size_t (*count)(const char*& p, const char* end);
};

// ---- a byte at a time, on any processor ----

std::uint64_t markedPortable(const char* p) {
  std::uint64_t marked = 0;
  for (unsigned k = 0; k < 16; ++k)
    if (!kPlainAscii[static_cast<unsigned char>(p[k])]) marked |= 1u << k;
  return marked;
}

void escapePortable(const char*& p, const char* end, char*& o, const char* limit) {
  while (end - p >= 16 && o < limit) {
    if (!escapeMarked<16>(p, o, markedPortable(p))) return;
  }
}

// Adds what the escapes of the marked bytes of the Width bytes at p add; stops at a byte of 0x80 or
// above (gives false then, with p at that byte, what the bytes before it add counted).
template <std::size_t Width>
inline bool countMarked(const char*& p, std::uint64_t marked, std::size_t& added) {
  for (; marked != 0; marked &= marked - 1) {
    auto k = static_cast<unsigned>(__builtin_ctzll(marked));
    auto b = static_cast<unsigned char>(p[k]);
    if (b >= 0x80) {
      p += k;
      return false;
    }
    added += kEscapes[b].size - 1u;
  }
  p += Width;
  return true;
}

std::size_t countPortable(const char*& p, const char* end) {
  std::size_t added = 0;
  while (end - p >= 16 && countMarked<16>(p, markedPortable(p), added)) {
  }
  return added;
}

#if NODECLIENT_X86_64

// ---- 16 bytes at a time (SSE2, on every x86-64 processor) ----

// A bit for each of the 16 bytes at p that does not stand in a JSON string as it is: a control
// character, '"', '\\', '<', '>', '&', or a byte of 0x80 and above (which needs a closer look).
inline std::uint64_t markedSse2(const char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  // Signed compare: bytes 0x80-0xFF are negative, so "below 0x20" catches them as well as controls.
  special = _mm_or_si128(special, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}

void escapeSse2(const char*& p, const char* end, char*& o, const char* limit) {
  while (end - p >= 16 && o < limit) {
    std::uint64_t marked = markedSse2(p);
    if (marked == 0) {
      std::memcpy(o, p, 16);
      p += 16;
      o += 16;
      continue;
    }
    if (!escapeMarked<16>(p, o, marked)) return;
  }
}

std::size_t countSse2(const char*& p, const char* end) {
  std::size_t added = 0;
  while (end - p >= 16 && countMarked<16>(p, markedSse2(p), added)) {
  }
  return added;
}

// ---- 32 bytes at a time (AVX2) ----

// How eight bytes grow when some of them take a two-byte escape (a bit each in an index): a shuffle
// that writes each marked byte twice, its first copy zeroed (index 0x80), and the backslashes that
// fill those places. Sixteen bytes out, of which 8 + the marked count are the escaped eight.
struct alignas(16) Expansion {
  unsigned char shuffle[16];
  unsigned char backslashes[16];
};
constexpr auto kExpansions = [] {
  std::array<Expansion, 256> table{};
  for (unsigned marked = 0; marked < 256; ++marked) {
    Expansion& e = table[marked];
    unsigned j = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if (marked >> i & 1) {
        e.shuffle[j] = 0x80;
        e.backslashes[j++] = '\\';
      }
      e.shuffle[j++] = static_cast<unsigned char>(i);
    }
    for (; j < 16; ++j) e.shuffle[j] = 0x80;
  }
  return table;
}();

// The 32 bytes at p sorted by how they are escaped.
struct Classes {
  unsigned twoByte;  // '"', '\\' and the controls with a letter (\b \t \n \f \r): a backslash and one byte
  unsigned other;    // '<', '>', '&', the other controls, and bytes of 0x80 and above
  __m256i shown;     // the bytes as the second byte of their escape shows them: a control's letter
};

// For a byte whose low four bits index them: the controls that have a letter (the byte itself, so that
// a comparison tells them), and their letters.
alignas(32) constexpr unsigned char kLetterControls[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x08, 0x09, 0x0A, 0xFF, 0x0C, 0x0D, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x08, 0x09, 0x0A, 0xFF, 0x0C, 0x0D, 0xFF, 0xFF};
alignas(32) constexpr unsigned char kLetters[32] = {
    0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0};

NODECLIENT_AVX2 inline Classes classifyAvx2(const char* p) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  // A shuffle looks at the low four bits of bytes below 0x80 (and gives 0 for the others): equal to
  // the table's entry, the byte is a control with a letter.
  __m256i lettered = _mm256_cmpeq_epi8(
      _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(kLetterControls)), v), v);
  __m256i two = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
  two = _mm256_or_si256(two, lettered);
  __m256i other = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('<')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('>')));
  other = _mm256_or_si256(other, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('&')));
  // Signed compare, as in the SSE2 engine: controls and bytes of 0x80 and above; less the lettered.
  other = _mm256_or_si256(other, _mm256_andnot_si256(lettered, _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v)));
  __m256i letters = _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(kLetters)), v);
  return {static_cast<unsigned>(_mm256_movemask_epi8(two)), static_cast<unsigned>(_mm256_movemask_epi8(other)),
          _mm256_blendv_epi8(v, letters, lettered)};
}

NODECLIENT_AVX2 void escapeAvx2(const char*& p, const char* end, char*& o, const char* limit) {
  while (end - p >= 32 && o < limit) {
    Classes c = classifyAvx2(p);
    if (c.other != 0) {
      if (!escapeMarked<32>(p, o, std::uint64_t{c.twoByte} | c.other)) return;
      continue;
    }
    if (c.twoByte == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
      p += 32;
      o += 32;
      continue;
    }
    // Only two-byte escapes, the usual case in JSON text: eight bytes at a time, each eight written as
    // sixteen (the next eight overwrite what is past their escaped length).
    __m128i halves[2] = {_mm256_castsi256_si128(c.shown), _mm256_extracti128_si256(c.shown, 1)};
    for (unsigned g = 0; g < 4; ++g) {
      unsigned marked = (c.twoByte >> (8 * g)) & 0xFF;
      const Expansion& e = kExpansions[marked];
      __m128i in = g % 2 == 0 ? halves[g / 2] : _mm_srli_si128(halves[g / 2], 8);
      __m128i grown = _mm_shuffle_epi8(in, _mm_load_si128(reinterpret_cast<const __m128i*>(e.shuffle)));
      grown = _mm_or_si128(grown, _mm_load_si128(reinterpret_cast<const __m128i*>(e.backslashes)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), grown);
      o += 8 + __builtin_popcount(marked);
    }
    p += 32;
  }
}

NODECLIENT_AVX2 std::size_t countAvx2(const char*& p, const char* end) {
  std::size_t added = 0;
  while (end - p >= 32) {
    Classes c = classifyAvx2(p);
    if (c.other == 0) {
      added += static_cast<unsigned>(__builtin_popcount(c.twoByte));
      p += 32;
    } else if (!countMarked<32>(p, std::uint64_t{c.twoByte} | c.other, added)) {
      break;
    }
  }
  return added;
}

#endif

const Engine& engine(Escaper e) {
  static constexpr Engine kPortable{16, escapePortable, countPortable};
#if NODECLIENT_X86_64
  static constexpr Engine kSse2{16, escapeSse2, countSse2};
  static constexpr Engine kAvx2{32, escapeAvx2, countAvx2};
  if (e == Escaper::Avx2) return kAvx2;
  if (e == Escaper::Sse2) return kSse2;
#endif
  (void)e;
  return kPortable;
}

// One character that the blocks left: an ASCII byte, or a UTF-8 sequence (valid, or a byte that
// starts none).
inline void escapeOne(std::string_view s, const char*& p, char*& o) {
  auto b = static_cast<unsigned char>(*p);
  if (b < 0x80) {
    if (kPlainAscii[b]) {
      *o++ = static_cast<char>(b);
    } else {
      o = writeEscape(o, b);
    }
    ++p;
    return;
  }
  std::size_t i = static_cast<std::size_t>(p - s.data());
  std::size_t n = utf8SequenceLength(s, i);
  if (n == 0) {
    std::memcpy(o, "\\ufffd", 6);
    o += 6;
    ++p;
  } else if (n == 3 && isLineOrParagraphSeparator(s, i)) {
    std::memcpy(o, static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
    o += 6;
    p += 3;
  } else {
    std::memcpy(o, p, n);
    o += n;
    p += n;
  }
}

}  // namespace

bool runs(Escaper e) {
  switch (e) {
    case Escaper::Portable: return true;
#if NODECLIENT_X86_64
    case Escaper::Sse2: return true;
    case Escaper::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
    default: return false;
#endif
  }
  return false;
}

Escaper bestEscaper() {
  static const Escaper best = runs(Escaper::Avx2) ? Escaper::Avx2 : runs(Escaper::Sse2) ? Escaper::Sse2 : Escaper::Portable;
  return best;
}

std::size_t appendEscapedWith(Escaper e, std::string& out, std::string_view s, std::size_t pos,
                              std::size_t budget, const unsigned char* key) {
  const std::size_t start = out.size();
  budget = std::min(budget, (s.size() - pos) * 6);
  const char* p = s.data() + pos;
  const char* const end = s.data() + s.size();
  if (!key && s.size() - pos <= kShort) {
    // A short text (a record's field, say) goes one character at a time: no engine to set up, and room
    // past the budget only for what the last escape's copy spills.
    growUninitialized(out, start + budget + kShortMargin);
    char* const base = out.data();
    char* o = base + start;
    char* const limit = o + budget;
    while (p < end && o < limit) escapeOne(s, p, o);
    out.resize(static_cast<std::size_t>(o - base));
    return static_cast<std::size_t>(p - s.data());
  }
  const Engine& eng = engine(e);
  growUninitialized(out, start + budget + kMargin);
  char* const base = out.data();
  char* o = base + start;
  char* masked = o;
  char* const limit = o + budget;
  while (p < end && o < limit) {
    // Blocks while they last; then one character (what is not ASCII, or the tail).
    eng.escape(p, end, o, key ? std::min(limit, o + kMaskBatch) : limit);
    if (key) {
      xorWithKey(masked, static_cast<std::size_t>(o - masked), key, static_cast<std::size_t>(masked - base));
      masked = o;
    }
    if (p < end && o < limit) escapeOne(s, p, o);
  }
  if (key) xorWithKey(masked, static_cast<std::size_t>(o - masked), key, static_cast<std::size_t>(masked - base));
  out.resize(static_cast<std::size_t>(o - base));
  return static_cast<std::size_t>(p - s.data());
}

std::size_t escapedSizeWith(Escaper e, std::string_view s) {
  // Each escape adds its size less the byte it stands for.
  const Engine& eng = engine(e);
  std::size_t size = s.size();
  const char* p = s.data();
  const char* const end = s.data() + s.size();
  while (p < end) {
    size += eng.count(p, end);
    if (p == end) break;
    auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      if (!kPlainAscii[b]) size += kEscapes[b].size - 1u;
      ++p;
      continue;
    }
    auto i = static_cast<std::size_t>(p - s.data());
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      size += 5;  // the byte as \ufffd
      ++p;
    } else {
      if (n == 3 && isLineOrParagraphSeparator(s, i)) size += 3;  // three bytes as \u2028 or \u2029
      p += n;
    }
  }
  return size;
}

}  // namespace nodeclient::json
