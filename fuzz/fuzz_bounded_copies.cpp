// fuzz_bounded_copies.cpp -- bounded copies, strlcpy/strlcat, UTF-16 conversion and string-buffer appends against plain models.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCommon.h"
#include "platform/TextUtil.h"
#include "platform/StrBuf.h"

namespace {

// Turns one fuzz input into a run of small cases, each calling one bounded copy, conversion or
// append routine and comparing its result and the bytes left behind with an expectation built
// separately. The entry point picks cases until the input is used up; they share that provider, so
// what one case consumes shifts what the next one sees. Buffers are local to each case.
// Destinations mostly start out as kFill with a spare byte at the end, so a stray write shows up
// as a changed byte.
constexpr uint8_t kFill = 0xA5;  // marks bytes an operation must not touch

// The branches follow the order of precedence expected of the routine: a zero count succeeds even
// with null pointers, then a null pointer is refused, and only then is the size compared. A null
// source with dstSize 4 and count 6 must therefore give ORBA_ST_INVALID, not ORBA_ST_NO_SPACE.
void MemcpyCase(FuzzedDataProvider& in) {
  const size_t dstSize = in.ConsumeIntegralInRange<size_t>(0, 512);
  const std::vector<uint8_t> src = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 512));
  // Bounded by src.size() rather than by the length asked for, because ConsumeBytes returns fewer
  // bytes when the input runs short.
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, src.size());
  // Two draws must both be true, so null pointers stay the rarer case and most runs reach the copy
  // itself.
  const bool nullDst = in.ConsumeBool() && in.ConsumeBool();
  const bool nullSrc = in.ConsumeBool() && in.ConsumeBool();
  // One guard byte past the destination, which is never touched; it also
  // keeps a zero-size destination a real pointer.
  std::vector<uint8_t> dst(dstSize + 1, kFill);
  const StatusCode r = ORBAOsMemcpy_s(nullDst ? nullptr : dst.data(), dstSize, nullSrc ? nullptr : src.data(), count);
  FUZZ_CHECK(dst[dstSize] == kFill);
  // With the guard byte gone, the whole-vector comparisons below cover exactly dstSize bytes.
  dst.pop_back();
  if (count == 0) {
    FUZZ_CHECK(r == ORBA_ST_OK && dst == std::vector<uint8_t>(dstSize, kFill));
  } else if (nullDst || nullSrc) {
    // With a null destination the routine never saw dst, so its bytes must still be kFill.
    FUZZ_CHECK(r == ORBA_ST_INVALID);
    // A refused copy leaves a present destination zero-filled.
    FUZZ_CHECK(dst == std::vector<uint8_t>(dstSize, nullDst ? kFill : 0));
  } else if (dstSize < count) {
    FUZZ_CHECK(r == ORBA_ST_NO_SPACE && dst == std::vector<uint8_t>(dstSize, 0));
  } else {
    FUZZ_CHECK(r == ORBA_ST_OK);
    FUZZ_CHECK(std::memcmp(dst.data(), src.data(), count) == 0);
    for (size_t i = count; i < dstSize; ++i) FUZZ_CHECK(dst[i] == kFill);
  }
}

void MemmoveCase(FuzzedDataProvider& in) {
  // Both areas inside one buffer, so they may overlap.
  std::vector<uint8_t> area = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 512));
  // An exhausted input yields no bytes, and area.size() - 1 would then wrap around.
  if (area.empty()) area.push_back(0);
  const size_t dstAt = in.ConsumeIntegralInRange<size_t>(0, area.size() - 1);
  const size_t srcAt = in.ConsumeIntegralInRange<size_t>(0, area.size() - 1);
  // Both lengths stay inside the area, yet count may exceed dstSize. With 10 bytes, dstAt 6 and
  // srcAt 2, dstSize is at most 4 and count at most 8, so a count of 5 must be refused.
  const size_t dstSize = in.ConsumeIntegralInRange<size_t>(0, area.size() - dstAt);
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, area.size() - srcAt);
  std::vector<uint8_t> expect = area;
  const StatusCode r = ORBAOsMemmove_s(area.data() + dstAt, dstSize, area.data() + srcAt, count);
  if (count != 0 && dstSize < count) {
    FUZZ_CHECK(r == ORBA_ST_NO_SPACE && area == expect);  // left untouched
    return;
  }
  // The reference move runs on a copy of the original area, so overlapping ranges are judged by
  // the C library's result.
  std::memmove(expect.data() + dstAt, expect.data() + srcAt, count);
  FUZZ_CHECK(r == ORBA_ST_OK && area == expect);
}

void StrlcpyCase(FuzzedDataProvider& in) {
  const std::string src = in.ConsumeRandomLengthString(600);
  const size_t size = in.ConsumeIntegralInRange<size_t>(0, 600);
  std::vector<char> dst(size + 1, static_cast<char>(kFill));  // one guard byte past size
  const size_t r = ORBAOsStrlcpy(dst.data(), src.c_str(), size);
  // The random string may contain NULs; the routine sees only the part before the first, so
  // src.size() would be the wrong length.
  const size_t srcLen = std::strlen(src.c_str());
  FUZZ_CHECK(r == srcLen);
  if (size > 0) {
    // With size 4 and a source of 6 characters, n is 3: three characters, a NUL at index 3, and
    // the guard at index 4 unchanged. The return value is still 6, which tells a caller that the
    // text was cut.
    const size_t n = srcLen < size - 1 ? srcLen : size - 1;
    FUZZ_CHECK(std::memcmp(dst.data(), src.c_str(), n) == 0 && dst[n] == '\0');
    for (size_t i = n + 1; i <= size; ++i) FUZZ_CHECK(dst[i] == static_cast<char>(kFill));
  } else {
    // A size of zero leaves no room even for the terminator, so nothing may be written.
    FUZZ_CHECK(dst[0] == static_cast<char>(kFill));
  }
}

void StrlcatCase(FuzzedDataProvider& in) {
  const size_t size = in.ConsumeIntegralInRange<size_t>(0, 600);
  // The destination's first size bytes, with or without a NUL among them.
  std::vector<char> dst(size + 1, static_cast<char>(kFill));
  const std::vector<uint8_t> head = in.ConsumeBytes<uint8_t>(size);
  if (!head.empty()) std::memcpy(dst.data(), head.data(), head.size());
  const std::string src = in.ConsumeRandomLengthString(600);
  const std::vector<char> before = dst;
  const size_t r = ORBAOsStrlcat(dst.data(), src.c_str(), size);
  const size_t srcLen = std::strlen(src.c_str());
  // The search uses the snapshot taken before the call and stops at size. A size of zero finds
  // nothing and so takes the unterminated branch, where the result is just srcLen.
  const void* nul = std::memchr(before.data(), '\0', size);
  if (nul == nullptr) {
    FUZZ_CHECK(r == size + srcLen && dst == before);
    return;
  }
  const size_t dstLen = static_cast<size_t>(static_cast<const char*>(nul) - before.data());
  FUZZ_CHECK(r == dstLen + srcLen);
  // dstLen is below size here, so the subtraction cannot wrap. With size 8, dstLen 5 and srcLen 4,
  // two characters fit, the NUL lands at index 7 and the result is 9.
  const size_t n = std::min(srcLen, size - 1 - dstLen);
  FUZZ_CHECK(std::memcmp(dst.data(), before.data(), dstLen) == 0);
  FUZZ_CHECK(std::memcmp(dst.data() + dstLen, src.c_str(), n) == 0 && dst[dstLen + n] == '\0');
  // Compared with the snapshot, not with kFill, since random head bytes may follow the first NUL.
  for (size_t i = dstLen + n + 1; i <= size; ++i) FUZZ_CHECK(dst[i] == before[i]);
}

void Utf8Case(FuzzedDataProvider& in) {
  std::vector<char16_t> text;
  const size_t units = in.ConsumeIntegralInRange<size_t>(0, 200);
  for (size_t i = 0; i < units && in.remaining_bytes() > 0; ++i) {
    const char16_t u = in.ConsumeIntegral<char16_t>();
    if (u == 0) break;
    text.push_back(u);
  }
  text.push_back(0);
  const size_t capacity = in.ConsumeIntegralInRange<size_t>(0, 700);
  std::string expect;
  // Each unit is encoded on its own: 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC. Surrogates
  // are not paired, so 0xD83D gives the three bytes ED A0 BD.
  for (char16_t u : text) {
    if (u == 0) break;
    if (u < 0x80) {
      expect += static_cast<char>(u);
    } else if (u < 0x800) {
      expect += static_cast<char>(0xC0 | (u >> 6));
      expect += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      expect += static_cast<char>(0xE0 | (u >> 12));
      expect += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      expect += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  std::vector<char> dst(capacity + 1, static_cast<char>(kFill));
  const StatusCode r = ORBAOsWcharToUtf8(dst.data(), text.data(), capacity);
  FUZZ_CHECK(dst[capacity] == static_cast<char>(kFill));  // nothing written at or past the capacity
  // The terminator counts towards the capacity: three encoded bytes need a capacity of 4. On a
  // refusal only the result and the guard byte are checked, not what the destination holds.
  if (expect.size() + 1 <= capacity) {
    FUZZ_CHECK(r == ORBA_ST_OK && std::memcmp(dst.data(), expect.c_str(), expect.size() + 1) == 0);
  } else {
    FUZZ_CHECK(r == ORBA_ST_NO_SPACE);
  }
}

// A run of appends on one buffer of random size; each append keeps what was
// there and never passes Size.
void StrBufCase(FuzzedDataProvider& in) {
  const uint32_t size = in.ConsumeIntegralInRange<uint32_t>(0, 300);
  std::vector<char> storage(size + 2, static_cast<char>(kFill));  // a guard byte past Size + 1
  StrBuf b{size, 0, storage.data()};
  ORBAStrBufReset(&b);
  std::string model;
  const int steps = in.ConsumeIntegralInRange<int>(1, 24);
  for (int s = 0; s < steps && in.remaining_bytes() > 0; ++s) {
    const std::string before(b.Storage, b.Len);
    bool exact = true;  // the model knows the result
    std::string add;
    switch (in.ConsumeIntegralInRange<int>(0, 10)) {
      case 0: {
        add = in.ConsumeRandomLengthString(400);
        // The length is passed explicitly, so NULs inside the text count as content; the model
        // keeps them too.
        ORBAStrBufCStrCatWLen(&b, add.data(), add.size());
        break;
      }
      case 1: {
        const char c = in.ConsumeIntegral<char>();
        ORBAStrBufCharCat(&b, c);
        // A NUL is refused, and a character that does not fit is not cut.
        if (c != '\0' && model.size() < size) add = std::string(1, c);
        break;
      }
      case 2: {
        const size_t n = in.ConsumeIntegralInRange<size_t>(0, 400);
        ORBAStrBufSpacesCat(&b, n);
        add = std::string(n, ' ');
        break;
      }
      case 3: {
        const uint32_t v = in.ConsumeIntegral<uint32_t>();
        ORBAStrBufUDecCat(&b, v);
        add = std::to_string(v);
        break;
      }
      case 4: {
        const size_t v = in.ConsumeIntegral<size_t>();
        ORBAStrBufSize_tCat(&b, v);
        add = std::to_string(v);
        break;
      }
      case 5: {
        ORBAStrBufDecCat(&b, in.ConsumeIntegral<int32_t>());
        exact = false;  // the sign and the digits are cut separately
        break;
      }
      case 6: {
        ORBAStrBufHexCat(&b, in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegralInRange<uint32_t>(0, 40));
        exact = false;
        break;
      }
      case 7: {
        const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 100));
        ORBAStrBufBffrBeginCat(&b, bytes.data(), bytes.size());
        exact = false;
        break;
      }
      case 8: {
        const uint32_t width = in.ConsumeIntegralInRange<uint32_t>(0, 400);
        // Padding goes in front, so the prefix check after the switch would not hold; this case
        // does its own checks and continues with the next step.
        ORBAStrBufLeftPad(&b, width, '.');
        FUZZ_CHECK(b.Len <= size);
        const std::string now(b.Storage, b.Len);
        // The old text stays at the end, behind the padding.
        FUZZ_CHECK(now.size() >= before.size() && now.compare(now.size() - before.size(), before.size(), before) == 0);
        model = now;
        continue;
      }
      case 9: {
        ORBAStrBufPlatformErrorCat(&b, in.ConsumeIntegralInRange<int>(-5, 200));
        exact = false;
        break;
      }
      default: {
        (void)ORBAStrBufStatusCStr(&b, static_cast<StatusCode>(in.ConsumeIntegral<int32_t>()));
        // The earlier text is not required to survive this call, so the model is simply reloaded
        // from the buffer.
        FUZZ_CHECK(b.Len <= size && b.Storage[b.Len] == '\0');
        model.assign(b.Storage, b.Len);
        continue;
      }
    }
    FUZZ_CHECK(b.Len <= size);
    FUZZ_CHECK(b.Storage[b.Len] == '\0' && storage[size + 1] == static_cast<char>(kFill));
    const std::string now(b.Storage, b.Len);
    FUZZ_CHECK(now.compare(0, before.size(), before) == 0);  // appends keep what was there
    if (exact) {
      model += add;
      // The model appends in full and is then cut to size, which is the truncation expected of the
      // buffer: with size 10, 8 characters held and "12345" added, only "12" remains of the
      // addition.
      if (model.size() > size) model.resize(size);
      FUZZ_CHECK(now == model);
    }
    // After an inexact step this takes over the buffer's real content, so later exact steps can be
    // compared again.
    model = now;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarmo_fuzz::LoggingMute();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Each selector draw consumes input, so the loop ends, and one input can chain many cases.
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: MemcpyCase(in); break;
      case 1: MemmoveCase(in); break;
      case 2: StrlcpyCase(in); break;
      case 3: StrlcatCase(in); break;
      case 4: Utf8Case(in); break;
      default: StrBufCase(in); break;
    }
  }
  return 0;
}
