// ErrorNames_test.cpp -- the error name tables: unique sorted numbers, unique names, lookups both ways, edge cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "platform/ErrorNames.h"

namespace {

// Both tables and how each is looked up.
const char* Win32Lookup(int64_t number) { return ORBAOsWin32SymbolicErrorNameGet(static_cast<uint32_t>(number)); }
// Takes 64 bits like its Win32 counterpart, so one loop can serve both tables. The numbers passed
// in fit 32 signed bits, so the cast does not change them.
const char* UnixlikeLookup(int64_t number) {
  return ORBAOsUnixlikeSymbolicErrorNameGet(static_cast<int32_t>(number));
}

// Describes one table so that the same tests run over both. Row counts are fixed here, so adding
// or removing a name means changing the count too.
struct TableCase {
  const char* Title;
  ORBAOsErrorNameTable (*Table)();
  const char* (*Lookup)(int64_t number);
  size_t Rows;
  int64_t Lowest, Highest;      // the range every number lies in
  // The sweep has to cover every number in the table, because the names found in it are compared
  // with the row count.
  int64_t SweepLow, SweepHigh;  // numbers tried for names outside the table
};
const TableCase kTables[] = {
    {"Win32", &ORBAOsWin32ErrorNameTable, &Win32Lookup, 282, 0, UINT32_MAX, 0, 70000},
    {"runtime library", &ORBAOsUnixlikeErrorNameTable, &UnixlikeLookup, 77, 1, INT32_MAX, -70000, 70000},
};

// The number of the table's row that holds name, or -1.
int64_t NumberOfName(const ORBAOsErrorNameTable& table, const char* name) {
  // A plain search from the first row, independent of the lookup under test. If a name stood
  // twice, the first row would answer.
  for (size_t i = 0; i < table.Count; ++i) {
    if (std::string(table.Rows[i].Name) == name) {
      return table.Rows[i].Number;
    }
  }
  // Cannot be mistaken for a row's number, since the lowest allowed is 0 in one table and 1 in the
  // other.
  return -1;
}

// Checks the table data alone, without calling a lookup, so a failure here points to the rows
// themselves.
TEST(ORBAOsWin32Names, TablesHaveUniqueSortedNumbersAndUniqueNames) {
  for (const TableCase& c : kTables) {
    SCOPED_TRACE(c.Title);
    const ORBAOsErrorNameTable table = c.Table();
    EXPECT_EQ(table.Count, c.Rows);
    std::set<std::string> names;
    for (size_t i = 0; i < table.Count; ++i) {
      const ORBAOsErrorName& row = table.Rows[i];
      SCOPED_TRACE(row.Number);
      ASSERT_NE(row.Name, nullptr);
      EXPECT_STRNE(row.Name, "");
      // The set refuses a second copy of a name, which would make the way back from name to number
      // ambiguous.
      EXPECT_TRUE(names.insert(row.Name).second) << "name twice: " << row.Name;
      EXPECT_GE(row.Number, c.Lowest);
      EXPECT_LE(row.Number, c.Highest);
      if (i > 0) {
        // Strictly less, so one comparison of neighbours rules out both disorder and duplicates.
        EXPECT_LT(table.Rows[i - 1].Number, row.Number) << "numbers unique and sorted";
      }
    }
  }
}

// Goes from number to name through the lookup and back through the search, and must end at the row
// it began with.
TEST(ORBAOsWin32Names, LookupsGoBothWaysForEveryRow) {
  for (const TableCase& c : kTables) {
    SCOPED_TRACE(c.Title);
    const ORBAOsErrorNameTable table = c.Table();
    for (size_t i = 0; i < table.Count; ++i) {
      const ORBAOsErrorName& row = table.Rows[i];
      SCOPED_TRACE(row.Number);
      const char* name = c.Lookup(row.Number);
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, row.Name);
      EXPECT_EQ(NumberOfName(table, name), row.Number);
    }
  }
}

TEST(ORBAOsWin32Names, NoNumberOutsideATableHasAName) {
  for (const TableCase& c : kTables) {
    SCOPED_TRACE(c.Title);
    size_t named = 0;
    for (int64_t n = c.SweepLow; n <= c.SweepHigh; ++n) {
      named += c.Lookup(n) != nullptr ? 1 : 0;
    }
    // Every row is already known to be found by its number, so an equal count leaves no number in
    // the sweep that has a name without having a row.
    EXPECT_EQ(named, c.Table().Count);
  }
  // The two ends of the signed range lie outside the sweep and are tried on their own.
  EXPECT_EQ(ORBAOsUnixlikeSymbolicErrorNameGet(INT32_MIN), nullptr);
  EXPECT_EQ(ORBAOsUnixlikeSymbolicErrorNameGet(INT32_MAX), nullptr);
}

// Pins single numbers, among them gaps next to known names such as 35 and 37, and values with the
// top bit set, which must not be mistaken for small or negative ones.
TEST(ORBAOsWin32Names, Win32EdgeCases) {
  struct Case {
    uint32_t Number;
    const char* Name;
  };
  const Case cases[] = {
      {0, "ERROR_SUCCESS"},
      {5, "ERROR_ACCESS_DENIED"},
      {31, "ERROR_GEN_FAILURE"},
      {35, nullptr},
      {37, nullptr},
      {87, "ERROR_INVALID_PARAMETER"},
      {258, "WAIT_TIMEOUT"},
      {298, "ERROR_TOO_MANY_POSTS"},
      {995, "WSA_OPERATION_ABORTED"},
      {996, "WSA_IO_INCOMPLETE"},
      {997, "WSA_IO_PENDING"},
      {1460, nullptr},
      {10004, "WSAEINTR"},
      {10054, "WSAECONNRESET"},
      {10060, "WSAETIMEDOUT"},
      {10072, nullptr},
      {11004, "WSANO_DATA/WSANO_ADDRESS"},
      {11005, nullptr},
      {0x7FFFFFFFu, nullptr},
      {0x80000000u, nullptr},
      {0xC0000005u, nullptr},
      {0xFFFFFFFFu, nullptr},
  };
  // A null name in the table means that the lookup must return null. The branch is needed because
  // a text comparison would not state that directly.
  for (const Case& c : cases) {
    const char* name = ORBAOsWin32SymbolicErrorNameGet(c.Number);
    if (c.Name == nullptr) {
      EXPECT_EQ(name, nullptr) << c.Number;
    } else {
      EXPECT_STREQ(name, c.Name) << c.Number;
    }
  }
}

// These numbers follow the Windows runtime library and not the host system: 11 is EAGAIN and 36
// EDEADLK, but 108 is ECONNRESET, which Linux numbers 104.
TEST(ORBAOsWin32Names, RuntimeLibraryEdgeCases) {
  struct Case {
    int32_t Number;
    const char* Name;
  };
  const Case cases[] = {
      {-1, nullptr},      {0, nullptr},          {11, "EAGAIN"},       {15, nullptr},
      {22, "EINVAL"},     {26, nullptr},         {35, nullptr},        {36, "EDEADLK"},
      {37, nullptr},      {80, "STRUNCATE"},     {100, "EADDRINUSE"},  {108, "ECONNRESET"},
      {129, "ENOTSUP"},   {130, nullptr},        {131, nullptr},       {132, "EOVERFLOW"},
      {138, "ETIMEDOUT"}, {139, "ETXTBSY"},      {140, nullptr},
  };
  for (const Case& c : cases) {
    const char* name = ORBAOsUnixlikeSymbolicErrorNameGet(c.Number);
    if (c.Name == nullptr) {
      EXPECT_EQ(name, nullptr) << c.Number;
    } else {
      EXPECT_STREQ(name, c.Name) << c.Number;
    }
  }
}

}  // namespace
