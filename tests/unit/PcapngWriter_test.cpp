// PcapngWriter_test.cpp -- the pcapng writer's blocks byte by byte: lengths, options, padding, errors, partial writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PcapngWriter.h"
#include "TapSys.h"
#include "unit/PcapngTestRead.h"
#include "unit/TapScratchFile.h"

namespace {

using namespace pcapng_test;

// A writer on a scratch file.
class PcapngWriterTest : public ::testing::Test {
 protected:
  // GoogleTest skips the test body after a fatal failure in SetUp, so no test runs on a bad
  // descriptor or an uninitialised writer.
  void SetUp() override {
    ASSERT_GE(file_.Fd(), 0);
    ASSERT_EQ(PcapngWriterInit(&w_, file_.Fd()), ORBA_ST_OK);
  }
  Bytes File() { return file_.Contents(); }
  ScratchFile file_;
  PcapngWriter w_{};
};

// The 28 bytes are 4 for the type, 4 for the leading length, 16 of body and 4 for the trailing
// length. The body holds the magic, two version halves and an 8-byte section length.
TEST_F(PcapngWriterTest, SectionHeaderWithoutOptionsIsTheBare28Bytes) {
  ASSERT_EQ(PcapngSectionHeaderWrite(&w_, nullptr, 0), ORBA_ST_OK);
  const Bytes f = File();
  ASSERT_EQ(f.size(), 28u);
  EXPECT_EQ(w_.BytesWritten, 28u);
  const auto blocks = BlocksOf(f);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Type, kPcapngSectionHeaderBlock);
  // BlocksOf drops the type and leading length, so body offset 0 is file offset 8.
  EXPECT_EQ(Get32(blocks[0].Body, 0), kPcapngByteOrderMagic);
  EXPECT_EQ(Get16(blocks[0].Body, 4), 1u);
  EXPECT_EQ(Get16(blocks[0].Body, 6), 0u);
  // Eight 0xFF bytes read as -1 in a signed 64-bit field, which pcapng takes as "not specified".
  for (size_t i = 8; i < 16; ++i) EXPECT_EQ(blocks[0].Body[i], 0xFF) << "section length unknown";
}

// Works out the file size from the options, then walks the options to see that each value comes
// back unchanged. By the framing OptionsOf follows, the six short values take 4 + 8 + 8 + 8 + 8 +
// 12 = 48 bytes and the nine-letter application name 4 + 12 = 16. With the bare block and
// opt_endofopt that makes 28 + 4 + 48 + 16 = 96.
TEST_F(PcapngWriterTest, OptionValuesArePaddedToFourBytesAndEndWithEndOfOpt) {
  // Lengths 0 to 5 cover every padding amount and the empty value.
  const std::string values[] = {"", "a", "ab", "abc", "abcd", "abcde"};
  std::vector<PcapngOption> opts;
  for (const std::string& v : values) {
    // The option keeps a pointer to the characters, so the loop variable must be a reference; a
    // copy would be gone before the write.
    opts.push_back(PcapngOption{kPcapngOptComment, static_cast<uint16_t>(v.size()), v.data()});
  }
  const std::string appl = "tarmo-tap";
  opts.push_back(PcapngOption{kPcapngShbUserAppl, static_cast<uint16_t>(appl.size()), appl.data()});
  ASSERT_EQ(PcapngSectionHeaderWrite(&w_, opts.data(), static_cast<uint32_t>(opts.size())), ORBA_ST_OK);

  const Bytes f = File();
  uint32_t expected = 28 + 4;  // bare block and opt_endofopt
  for (const std::string& v : values) expected += PcapngOptionSize(static_cast<uint32_t>(v.size()));
  expected += PcapngOptionSize(static_cast<uint32_t>(appl.size()));
  EXPECT_EQ(f.size(), expected);
  const auto blocks = BlocksOf(f);
  ASSERT_EQ(blocks.size(), 1u);
  // The fixed part of the section header body is 16 bytes long, so options start there. OptionsOf
  // leaves opt_endofopt out of its result, which is why the counts below match.
  const auto got = OptionsOf(blocks[0].Body, 16);
  ASSERT_EQ(got.size(), opts.size());
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(got[i].Code, kPcapngOptComment);
    EXPECT_EQ(std::string(got[i].Value.begin(), got[i].Value.end()), values[i]);
  }
  EXPECT_EQ(got.back().Code, kPcapngShbUserAppl);
  EXPECT_EQ(std::string(got.back().Value.begin(), got.back().Value.end()), appl);
}

TEST_F(PcapngWriterTest, InterfacesAreNumberedPerSection) {
  ASSERT_EQ(PcapngSectionHeaderWrite(&w_, nullptr, 0), ORBA_ST_OK);
  const uint8_t tsresol = 3;
  const PcapngOption opt{kPcapngIfTsResol, 1, &tsresol};
  // Starting at 99 makes a number that was never stored differ from the expected 0 and 1.
  uint32_t a = 99, b = 99, c = 99;
  ASSERT_EQ(PcapngInterfaceWrite(&w_, kPcapngLinkRtacSerial, 65603, &opt, 1, &a), ORBA_ST_OK);
  ASSERT_EQ(PcapngInterfaceWrite(&w_, kPcapngLinkEthernet, 0, nullptr, 0, &b), ORBA_ST_OK);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  ASSERT_EQ(PcapngSectionHeaderWrite(&w_, nullptr, 0), ORBA_ST_OK);
  ASSERT_EQ(PcapngInterfaceWrite(&w_, kPcapngLinkEthernet, 0, nullptr, 0, &c), ORBA_ST_OK);
  EXPECT_EQ(c, 0u) << "a new section starts its own interface numbers";

  const auto blocks = BlocksOf(File());
  // Header, two interfaces, second header, one interface: the new section adds to the same file
  // and replaces nothing.
  ASSERT_EQ(blocks.size(), 5u);
  ASSERT_EQ(blocks[1].Type, kPcapngInterfaceBlock);
  EXPECT_EQ(Get16(blocks[1].Body, 0), kPcapngLinkRtacSerial);
  EXPECT_EQ(Get16(blocks[1].Body, 2), 0u);
  EXPECT_EQ(Get32(blocks[1].Body, 4), 65603u);
  // Link type (2), reserved (2) and snap length (4) fill the first 8 bytes of an interface body.
  const auto o = OptionsOf(blocks[1].Body, 8);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].Code, kPcapngIfTsResol);
  EXPECT_EQ(o[0].Value, Bytes{3});
  EXPECT_EQ(blocks[2].Body.size(), 8u) << "an interface without options has no opt_endofopt";
  EXPECT_EQ(Get16(blocks[2].Body, 0), kPcapngLinkEthernet);
}

TEST_F(PcapngWriterTest, PacketsCarryPrefixDataPaddingAndSplitTimestamp) {
  ASSERT_EQ(PcapngSectionHeaderWrite(&w_, nullptr, 0), ORBA_ST_OK);
  uint32_t id = 0;
  ASSERT_EQ(PcapngInterfaceWrite(&w_, kPcapngLinkRtacSerial, 0, nullptr, 0, &id), ORBA_ST_OK);

  struct Case {
    uint32_t Prefix;
    uint32_t Data;
  };
  // The sums of prefix and data cover each padding amount: 4 needs none, 3 needs one byte, 12 + 2
  // = 14 needs two, 12 + 1 = 13 needs three. In {3, 6} the data starts at an unaligned offset, and
  // padding must follow the joined 9 bytes, not each part. The largest case is 12 + 65591 = 65603
  // bytes.
  const Case cases[] = {{0, 0}, {0, 1}, {0, 3}, {0, 4}, {12, 0}, {12, 1}, {12, 2}, {3, 6}, {0, 65591}, {12, 65591}};
  // The upper half is 0x18F and the lower 0x12345678; the packet block stores the upper half
  // first.
  const uint64_t ts = 0x0000018F12345678ull;  // milliseconds beyond 32 bits
  Bytes prefix(12), data(65591);
  for (size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<uint8_t>(0xA0 + i);
  // Multiplying by 7 runs through all 256 byte values before repeating, so shifted or lost data
  // shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::string comment = "seen";
  const PcapngOption opt{kPcapngOptComment, 4, comment.data()};
  for (const Case& c : cases) {
    // The {3, 6} case alone carries an option, so both forms of the block are written.
    ASSERT_EQ(PcapngPacketWrite(&w_, id, ts, prefix.data(), c.Prefix, data.data(), c.Data, c.Prefix == 3 ? &opt : nullptr,
                                c.Prefix == 3 ? 1 : 0),
              ORBA_ST_OK);
  }

  const auto blocks = BlocksOf(File());
  ASSERT_EQ(blocks.size(), 2 + std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    // Blocks 0 and 1 are the section header and the interface.
    const Block& b = blocks[2 + k];
    SCOPED_TRACE("prefix " + std::to_string(c.Prefix) + " data " + std::to_string(c.Data));
    ASSERT_EQ(b.Type, kPcapngEnhancedPacketBlock);
    const uint32_t captured = c.Prefix + c.Data;
    const uint32_t padded = (captured + 3u) & ~3u;
    EXPECT_EQ(Get32(b.Body, 0), id);
    EXPECT_EQ(Get32(b.Body, 4), static_cast<uint32_t>(ts >> 32));
    EXPECT_EQ(Get32(b.Body, 8), static_cast<uint32_t>(ts));
    EXPECT_EQ(Get32(b.Body, 12), captured);
    // Offset 12 is the captured length and offset 16 the original length; they agree because
    // nothing is cut off.
    EXPECT_EQ(Get32(b.Body, 16), captured);
    // Must be fatal: the comparisons below read this many bytes from the body.
    ASSERT_GE(b.Body.size(), 20u + padded);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.begin() + c.Prefix, b.Body.begin() + 20));
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.Data, b.Body.begin() + 20 + c.Prefix));
    for (uint32_t i = captured; i < padded; ++i) EXPECT_EQ(b.Body[20 + i], 0) << "padding byte " << i;
    const auto o = OptionsOf(b.Body, 20 + padded);
    if (c.Prefix == 3) {
      ASSERT_EQ(o.size(), 1u);
      EXPECT_EQ(std::string(o[0].Value.begin(), o[0].Value.end()), comment);
    } else {
      EXPECT_EQ(b.Body.size(), 20u + padded) << "no options, no opt_endofopt";
    }
  }
}

// Each refused call must leave both the byte counter and the file as they were. A missing section
// gives ORBA_ST_INVALID, while a wrong argument inside an open section gives
// ORBA_ST_BAD_PARAMETER.
TEST_F(PcapngWriterTest, RefusesWhatAReaderCouldNotUseAndWritesNothing) {
  uint32_t id = 0;
  const uint8_t byte = 1;
  EXPECT_EQ(PcapngInterfaceWrite(&w_, kPcapngLinkEthernet, 0, nullptr, 0, &id), ORBA_ST_INVALID) << "no section yet";
  EXPECT_EQ(PcapngPacketWrite(&w_, 0, 0, nullptr, 0, &byte, 1, nullptr, 0), ORBA_ST_INVALID);
  ASSERT_EQ(PcapngSectionHeaderWrite(&w_, nullptr, 0), ORBA_ST_OK);
  const uint64_t afterShb = w_.BytesWritten;

  EXPECT_EQ(PcapngPacketWrite(&w_, 0, 0, nullptr, 0, &byte, 1, nullptr, 0), ORBA_ST_BAD_PARAMETER)
      << "interface 0 not described yet";
  ASSERT_EQ(PcapngInterfaceWrite(&w_, kPcapngLinkEthernet, 0, nullptr, 0, &id), ORBA_ST_OK);
  const uint64_t afterIdb = w_.BytesWritten;
  EXPECT_EQ(PcapngPacketWrite(&w_, 1, 0, nullptr, 0, &byte, 1, nullptr, 0), ORBA_ST_BAD_PARAMETER);
  EXPECT_EQ(PcapngPacketWrite(&w_, 0, 0, nullptr, 0, nullptr, 1, nullptr, 0), ORBA_ST_BAD_PARAMETER);

  // Options beyond the option area, an explicit end-of-options code, a value without storage.
  const std::string big(kPcapngOptionsMax, 'x');
  // The value alone is kPcapngOptionsMax long, so its 4-byte option header takes it past that
  // size.
  const PcapngOption tooBig{kPcapngOptComment, static_cast<uint16_t>(big.size()), big.data()};
  const PcapngOption endCode{kPcapngOptEndOfOpt, 0, nullptr};
  const PcapngOption noValue{kPcapngOptComment, 3, nullptr};
  EXPECT_EQ(PcapngPacketWrite(&w_, 0, 0, nullptr, 0, &byte, 1, &tooBig, 1), ORBA_ST_TOO_LONG);
  EXPECT_EQ(PcapngPacketWrite(&w_, 0, 0, nullptr, 0, &byte, 1, &endCode, 1), ORBA_ST_BAD_PARAMETER);
  EXPECT_EQ(PcapngInterfaceWrite(&w_, kPcapngLinkEthernet, 0, &noValue, 1, &id), ORBA_ST_BAD_PARAMETER);
  EXPECT_EQ(w_.BytesWritten, afterIdb);
  // Shows that the counter does move on success, so the equality above means something.
  EXPECT_GT(afterIdb, afterShb);
  EXPECT_EQ(File().size(), afterIdb);
}

// A device opened for reading refuses the write: EBADF on Linux, access denied on Windows.
TEST(PcapngWriterFd, AFailedWriteReportsTheSystemError) {
#ifdef _WIN32
  const int fd = _open("NUL", _O_RDONLY | _O_BINARY);
  const int expected = ERROR_ACCESS_DENIED;
#else
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int expected = EBADF;
#endif
  ASSERT_GE(fd, 0);
  PcapngWriter w{};
  ASSERT_EQ(PcapngWriterInit(&w, fd), ORBA_ST_OK);
  EXPECT_EQ(PcapngSectionHeaderWrite(&w, nullptr, 0), ORBA_ST_OS_ERROR);
  EXPECT_EQ(w.LastErrno, expected) << TapSysErrorText(w.LastErrno);
  // A header that could not be written must not open a section.
  EXPECT_FALSE(w.SectionOpen);
#ifdef _WIN32
  _close(fd);
#else
  close(fd);
#endif
  EXPECT_EQ(PcapngWriterInit(&w, -1), ORBA_ST_BAD_PARAMETER);
}

// A small pipe forces partial writes (on Linux a non-blocking one, EAGAIN
// too); a slow reader must still get every block whole and in order.
TEST(PcapngWriterFd, PartialWritesToASmallPipeLoseNothing) {
  int fds[2];
#ifdef _WIN32
  ASSERT_EQ(_pipe(fds, 4096, _O_BINARY), 0);
  const auto readSome = [&](uint8_t* buf, unsigned size) { return _read(fds[0], buf, size); };
  const auto closeFd = [](int fd) { _close(fd); };
#else
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The call returns the capacity actually set, or -1 on failure.
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  // Only the write end becomes non-blocking; the reader still waits for data.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const auto readSome = [&](uint8_t* buf, unsigned size) { return read(fds[0], buf, size); };
  const auto closeFd = [](int fd) { close(fd); };
#endif
  Bytes received;
  // The reader has to run before the packets are written: each is far larger than the pipe and
  // could not finish without someone draining it.
  std::thread reader([&] {
    uint8_t buf[700];
    for (;;) {
      const auto n = readSome(buf, sizeof buf);
      // Zero means end of file, which comes once the write end is closed and the pipe is empty.
      if (n <= 0) break;
      received.insert(received.end(), buf, buf + n);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  PcapngWriter w{};
  ASSERT_EQ(PcapngWriterInit(&w, fds[1]), ORBA_ST_OK);
  ASSERT_EQ(PcapngSectionHeaderWrite(&w, nullptr, 0), ORBA_ST_OK);
  uint32_t id = 0;
  ASSERT_EQ(PcapngInterfaceWrite(&w, kPcapngLinkEthernet, 0, nullptr, 0, &id), ORBA_ST_OK);
  // An odd size adds 3 padding bytes, so each packet block takes 32 + 20004 = 20036 bytes, several
  // times the pipe's 4096.
  Bytes data(20001);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
  constexpr int kPackets = 5;
  for (int i = 0; i < kPackets; ++i) {
    ASSERT_EQ(PcapngPacketWrite(&w, id, static_cast<uint64_t>(i), nullptr, 0, data.data(), static_cast<uint32_t>(data.size()),
                                nullptr, 0),
              ORBA_ST_OK);
  }
  // Close the write end before joining, or the reader would wait for ever. After the join,
  // received belongs to this thread alone.
  closeFd(fds[1]);
  reader.join();
  closeFd(fds[0]);

  EXPECT_EQ(received.size(), w.BytesWritten);
  const auto blocks = BlocksOf(received);
  ASSERT_EQ(blocks.size(), 2u + kPackets);
  for (int i = 0; i < kPackets; ++i) {
    const Block& b = blocks[2 + static_cast<size_t>(i)];
    // The timestamp is the packet's number, so this checks the order.
    EXPECT_EQ(Get32(b.Body, 8), static_cast<uint32_t>(i));
    ASSERT_EQ(Get32(b.Body, 12), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), b.Body.begin() + 20)) << "packet " << i;
  }
}

}  // namespace
