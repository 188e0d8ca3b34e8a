// Rights.h -- who may tap what: the rules of the rights file, their parse, and their match against an analyser's identity and media.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Status.h"
#include "platform/StrBuf.h"
#include "platform/comm/IpPrefix.h"

// Whom a rule names: anyone, a certificate's common name or fingerprint, or
// the peer address of a plain connection.
enum class TARMORightsWhoKind : uint8_t { Any, CommonName, Fingerprint, Address };
// What a pattern names; Any is the pattern "*", every medium.
enum class TARMORightsMediumKind : uint8_t { Any, Serial, Pcap, SockRaw };

constexpr uint32_t kTARMORightsNameMax = 64;  // a common name's longest (and a fingerprint's hex digits)
constexpr uint32_t kTARMORightsGlobMax = 64;
constexpr uint32_t kTARMORightsPatternsMax = 16;
constexpr uint32_t kTARMORightsRulesMax = 1024;
constexpr uint32_t kTARMORightsWhyMax = 120;

struct TARMORightsPattern {
  TARMORightsMediumKind Kind;
  char Glob[kTARMORightsGlobMax + 1];  // empty for Any
};

struct TARMORightsRule {
  uint32_t Line;  // where it stands in its file, from 1
  TARMORightsWhoKind Who;
  char Name[kTARMORightsNameMax + 1];  // the common name, or the fingerprint in lower-case hex
  ORBAOsCommIpPrefix Prefix;           // for Address
  uint32_t PatternCount;
  TARMORightsPattern Patterns[kTARMORightsPatternsMax];
  uint8_t Keep;  // connections it admits are never displaced
};

// The rules in file order: the first whose identity matches decides.
struct TARMORightsSet {
  std::vector<TARMORightsRule> Rules;
};

// The line at fault in a refused file and why.
struct TARMORightsError {
  uint32_t Line;
  char Why[kTARMORightsWhyMax + 1];
};

// Who an analyser is: a TLS connection has its certificate's common name and
// fingerprint (lower-case hex), a plain one only its peer address.
struct TARMORightsWho {
  bool Tls;
  const char* CommonName;
  const char* Fingerprint;
  ORBAOsCommIpPrefixAddr Peer;
};

// One medium a configuration asks for: each line of a pair is one.
struct TARMORightsMedium {
  TARMORightsMediumKind Kind;  // Any: a medium no pattern kind names, only "*" allows it
  const char* Name;            // the device name as the analyser gave it ("ttyS0", "eth1")
};

// A rights file's text (len bytes; a NUL ends it early): one rule a line,
// "IDENTITY PATTERN[, PATTERN...] [keep]", "#" starts a comment, blank lines
// are skipped. -16 with *error naming the first bad line; *set holds nothing then.
[[nodiscard]] StatusCode TARMORightsParse(const char* text, size_t len, TARMORightsSet* set, TARMORightsError* error);

// A shell glob over a whole name: "*" any run, "?" one character, "[...]" one
// of a set or range ("[!...]" or "[^...]" none of them); any other character
// stands for itself. Compared byte by byte, case-sensitively.
[[nodiscard]] bool TARMORightsGlobMatch(const char* glob, const char* name);
// Whether a glob is whole: no "[" left open. False for an empty glob.
[[nodiscard]] bool TARMORightsGlobValid(const char* glob);

// The first rule whose identity names who; null when none does.
[[nodiscard]] const TARMORightsRule* TARMORightsRuleFind(const TARMORightsSet* set, const TARMORightsWho* who);
// Whether every one of the media matches a pattern of the rule.
[[nodiscard]] bool TARMORightsRuleAllows(const TARMORightsRule* rule, const TARMORightsMedium* media, uint32_t count);

// The rights in force (Rights.cpp): read once at start, again on reload;
// connections read them while a reload replaces them.
// Reads the file and puts its rules in force; on failure logs the file, the
// line and why, and returns -16 (unreadable: -11). The rights stay as they were.
[[nodiscard]] StatusCode TARMORightsLoad(const char* path);
// Reads the file given to TARMORightsLoad again; a file that fails keeps the
// rules in force, and the log says why. Nothing when no file was loaded.
void TARMORightsReload();
// Back to no rights file: every analyser may tap every medium (tests).
void TARMORightsClear();
