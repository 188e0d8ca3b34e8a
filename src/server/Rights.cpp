// Rights.cpp -- the rights file's rules: their parse, the shell glob over device names, the match of an analyser's identity and media.
#include "server/Rights.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/Log.h"

namespace {

[[maybe_unused]] constexpr const char* kLogModule = "TARMOServer";  // the parse reports nothing itself
constexpr size_t kFingerprintDigits = 64;  // SHA-256

struct Text {
  const char* Begin;
  const char* End;
  size_t Size() const { return static_cast<size_t>(End - Begin); }
  bool Is(const char* word) const { return Size() == std::strlen(word) && std::memcmp(Begin, word, Size()) == 0; }
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

Text Trimmed(Text t) {
  while (t.Begin < t.End && IsSpace(*t.Begin)) ++t.Begin;
  while (t.End > t.Begin && IsSpace(t.End[-1])) --t.End;
  return t;
}

bool Fail(TARMORightsError* error, const char* format, ...) __attribute__((format(ORBA_PRINTF_FORMAT, 2, 3)));
bool Fail(TARMORightsError* error, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(error->Why, sizeof error->Why, format, args);
  va_end(args);
  return false;
}

// A shown piece of a line, cut so that a message stays one short line.
int Shown(const Text& t) { return static_cast<int>(t.Size() < 40 ? t.Size() : 40); }

struct KindName {
  const char* Name;
  TARMORightsMediumKind Kind;
};
constexpr KindName kKinds[] = {
    {"srl", TARMORightsMediumKind::Serial},
    {"pcap", TARMORightsMediumKind::Pcap},
    {"sockraw", TARMORightsMediumKind::SockRaw},
};

bool PatternParse(Text t, TARMORightsPattern* p, TARMORightsError* error) {
  if (t.Is("*")) {
    p->Kind = TARMORightsMediumKind::Any;
    p->Glob[0] = '\0';
    return true;
  }
  const char* colon = static_cast<const char*>(std::memchr(t.Begin, ':', t.Size()));
  if (colon == nullptr) {
    return Fail(error, "pattern \"%.*s\" is not KIND:GLOB or *", Shown(t), t.Begin);
  }
  const Text kind{t.Begin, colon};
  const KindName* found = nullptr;
  for (const KindName& k : kKinds) {
    if (kind.Is(k.Name)) found = &k;
  }
  if (found == nullptr) {
    return Fail(error, "unknown medium kind \"%.*s\" (srl, pcap or sockraw)", Shown(kind), kind.Begin);
  }
  const Text glob{colon + 1, t.End};
  if (glob.Size() == 0 || glob.Size() > kTARMORightsGlobMax) {
    return Fail(error, "pattern \"%.*s\" needs a device glob of 1 to %u characters", Shown(t), t.Begin,
                kTARMORightsGlobMax);
  }
  p->Kind = found->Kind;
  std::memcpy(p->Glob, glob.Begin, glob.Size());
  p->Glob[glob.Size()] = '\0';
  if (!TARMORightsGlobValid(p->Glob)) {
    return Fail(error, "pattern \"%.*s\" has a \"[\" without \"]\"", Shown(t), t.Begin);
  }
  return true;
}

bool HexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// 64 hex digits, pairs may be separated by colons (as openssl prints them).
bool FingerprintParse(Text t, TARMORightsRule* rule, TARMORightsError* error) {
  size_t n = 0;
  for (const char* p = t.Begin; p < t.End; ++p) {
    if (*p == ':') continue;
    if (!HexDigit(*p) || n == kFingerprintDigits) {
      return Fail(error, "fingerprint \"%.*s\" is not 64 hex digits (SHA-256)", Shown(t), t.Begin);
    }
    rule->Name[n++] = Lower(*p);
  }
  rule->Name[n] = '\0';
  if (n != kFingerprintDigits) {
    return Fail(error, "fingerprint \"%.*s\" is not 64 hex digits (SHA-256)", Shown(t), t.Begin);
  }
  return true;
}

bool IdentityParse(Text t, TARMORightsRule* rule, TARMORightsError* error) {
  constexpr size_t kCn = 3, kFp = 3, kAddr = 5;
  if (t.Is("*")) {
    rule->Who = TARMORightsWhoKind::Any;
    return true;
  }
  if (t.Size() > kCn && std::memcmp(t.Begin, "cn:", kCn) == 0) {
    Text name{t.Begin + kCn, t.End};
    if (name.Size() >= 2 && name.Begin[0] == '"' && name.End[-1] == '"') name = Text{name.Begin + 1, name.End - 1};
    if (name.Size() == 0 || name.Size() > kTARMORightsNameMax) {
      return Fail(error, "common name of \"%.*s\" must have 1 to %u characters", Shown(t), t.Begin, kTARMORightsNameMax);
    }
    rule->Who = TARMORightsWhoKind::CommonName;
    std::memcpy(rule->Name, name.Begin, name.Size());
    rule->Name[name.Size()] = '\0';
    return true;
  }
  if (t.Size() > kFp && std::memcmp(t.Begin, "fp:", kFp) == 0) {
    rule->Who = TARMORightsWhoKind::Fingerprint;
    return FingerprintParse(Text{t.Begin + kFp, t.End}, rule, error);
  }
  if (t.Size() > kAddr && std::memcmp(t.Begin, "addr:", kAddr) == 0) {
    rule->Who = TARMORightsWhoKind::Address;
    if (ORBAOsCommIpPrefixParse(&rule->Prefix, t.Begin + kAddr, t.Size() - kAddr) != ORBA_ST_OK) {
      return Fail(error, "address prefix \"%.*s\" is malformed", Shown(t), t.Begin);
    }
    return true;
  }
  return Fail(error, "identity \"%.*s\" is not cn:NAME, fp:SHA256, addr:PREFIX or *", Shown(t), t.Begin);
}

// The identity ends at the first blank; a quoted common name (cn:"A B") at its closing quote.
const char* IdentityEnd(Text line) {
  const char* p = line.Begin;
  if (line.Size() > 4 && std::memcmp(p, "cn:\"", 4) == 0) {
    const char* close = static_cast<const char*>(std::memchr(p + 4, '"', line.Size() - 4));
    if (close != nullptr) return close + 1;
  }
  while (p < line.End && !IsSpace(*p)) ++p;
  return p;
}

// Where a comment starts: a "#" outside a quoted common name.
const char* CommentStart(Text line) {
  bool quoted = false;
  for (const char* p = line.Begin; p < line.End; ++p) {
    if (*p == '"') quoted = !quoted;
    if (*p == '#' && !quoted) return p;
  }
  return line.End;
}

// The patterns after the identity, with a trailing "keep".
bool PatternsParse(Text rest, TARMORightsRule* rule, TARMORightsError* error) {
  constexpr size_t kKeep = 4;
  if (rest.Size() >= kKeep && std::memcmp(rest.End - kKeep, "keep", kKeep) == 0 &&
      (rest.Size() == kKeep || IsSpace(rest.End[-kKeep - 1]))) {
    rule->Keep = 1;
    rest = Trimmed(Text{rest.Begin, rest.End - kKeep});
  }
  if (rest.Size() == 0) return Fail(error, "no pattern after the identity");
  for (const char* p = rest.Begin; p <= rest.End;) {
    const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(rest.End - p)));
    const char* end = comma != nullptr ? comma : rest.End;
    const Text piece = Trimmed(Text{p, end});
    if (piece.Size() == 0) return Fail(error, "empty pattern in the list");
    for (const char* q = piece.Begin; q < piece.End; ++q) {
      if (IsSpace(*q)) return Fail(error, "\"%.*s\": patterns are separated by commas", Shown(piece), piece.Begin);
    }
    if (rule->PatternCount == kTARMORightsPatternsMax) {
      return Fail(error, "more than %u patterns", kTARMORightsPatternsMax);
    }
    if (!PatternParse(piece, &rule->Patterns[rule->PatternCount], error)) return false;
    ++rule->PatternCount;
    p = end + 1;
  }
  return true;
}

// One line without its line end; *isRule false for a blank or comment line.
bool LineParse(Text line, TARMORightsRule* rule, bool* isRule, TARMORightsError* error) {
  line = Trimmed(Text{line.Begin, CommentStart(line)});
  *isRule = line.Size() != 0;
  if (!*isRule) return true;
  const char* idEnd = IdentityEnd(line);
  if (!IdentityParse(Text{line.Begin, idEnd}, rule, error)) return false;
  return PatternsParse(Trimmed(Text{idEnd, line.End}), rule, error);
}

// One set of "[...]" at p, just after its "["; c the character looked at.
// 1 or 0 with *end past the "]", -1 when no "]" closes it.
int SetMatch(const char* p, char c, const char** end) {
  const bool negate = *p == '!' || *p == '^';
  if (negate) ++p;
  bool found = false;
  // A "]" right at the start stands for itself.
  for (bool first = true; *p != '\0' && (first || *p != ']'); first = false) {
    const auto lo = static_cast<unsigned char>(*p);
    auto hi = lo;
    if (p[1] == '-' && p[2] != '\0' && p[2] != ']') {
      hi = static_cast<unsigned char>(p[2]);
      p += 3;
    } else {
      ++p;
    }
    const auto u = static_cast<unsigned char>(c);
    if (lo <= u && u <= hi) found = true;
  }
  if (*p != ']') return -1;
  *end = p + 1;
  return found != negate ? 1 : 0;
}

}  // namespace

bool TARMORightsGlobValid(const char* glob) {
  if (glob == nullptr || glob[0] == '\0') return false;
  for (const char* p = glob; *p != '\0';) {
    if (*p != '[') {
      ++p;
      continue;
    }
    const char* end = nullptr;
    if (SetMatch(p + 1, '\0', &end) < 0) return false;
    p = end;
  }
  return true;
}

// Backtracks to the last "*" only: linear in practice, never exponential.
bool TARMORightsGlobMatch(const char* g, const char* n) {
  const char* star = nullptr;
  const char* starName = nullptr;
  while (*n != '\0') {
    if (*g == '*') {
      star = ++g;
      starName = n;
      continue;
    }
    const char* next = nullptr;
    if (*g == '?' || (*g != '[' && *g != '\0' && *g == *n)) {
      next = g + 1;
    } else if (*g == '[' && SetMatch(g + 1, *n, &next) != 1) {
      next = nullptr;
    }
    if (next != nullptr) {
      g = next;
      ++n;
      continue;
    }
    if (star == nullptr) return false;
    g = star;
    n = ++starName;
  }
  while (*g == '*') ++g;
  return *g == '\0';
}

StatusCode TARMORightsParse(const char* text, size_t len, TARMORightsSet* set, TARMORightsError* error) {
  set->Rules.clear();
  error->Line = 0;
  error->Why[0] = '\0';
  const char* end = text + strnlen(text, len);
  uint32_t number = 0;
  for (const char* p = text; p < end;) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (eol == nullptr) eol = end;
    ++number;
    TARMORightsRule rule{};
    rule.Line = number;
    bool isRule = false;
    if (!LineParse(Text{p, eol}, &rule, &isRule, error) ||
        (isRule && set->Rules.size() == kTARMORightsRulesMax && !Fail(error, "more than %u rules", kTARMORightsRulesMax))) {
      error->Line = number;
      set->Rules.clear();
      return ORBA_ST_INVALID;
    }
    if (isRule) set->Rules.push_back(rule);
    p = eol + 1;
  }
  return ORBA_ST_OK;
}

namespace {

bool SameFingerprint(const char* rule, const char* peer) {
  if (peer == nullptr) return false;
  size_t i = 0;
  for (; rule[i] != '\0' && peer[i] != '\0'; ++i) {
    if (Lower(rule[i]) != Lower(peer[i])) return false;
  }
  return rule[i] == peer[i];
}

bool IdentityMatches(const TARMORightsRule& r, const TARMORightsWho& who) {
  switch (r.Who) {
    case TARMORightsWhoKind::Any:
      return true;
    case TARMORightsWhoKind::CommonName:
      return who.Tls && who.CommonName != nullptr && std::strcmp(r.Name, who.CommonName) == 0;
    case TARMORightsWhoKind::Fingerprint:
      return who.Tls && SameFingerprint(r.Name, who.Fingerprint);
    case TARMORightsWhoKind::Address: {
      if (who.Tls) return false;  // a TLS analyser is known by its certificate, not by where it calls from
      ORBAOsCommIpPrefixList one{};
      one.Count = 1;
      one.Prefix[0] = r.Prefix;
      return ORBAOsCommIpPrefixListMatch(&one, &who.Peer);
    }
  }
  return false;
}

bool PatternAllows(const TARMORightsPattern& p, const TARMORightsMedium& m) {
  if (p.Kind == TARMORightsMediumKind::Any) return true;
  return p.Kind == m.Kind && m.Name != nullptr && TARMORightsGlobMatch(p.Glob, m.Name);
}

}  // namespace

const TARMORightsRule* TARMORightsRuleFind(const TARMORightsSet* set, const TARMORightsWho* who) {
  for (const TARMORightsRule& r : set->Rules) {
    if (IdentityMatches(r, *who)) return &r;
  }
  return nullptr;
}

bool TARMORightsRuleAllows(const TARMORightsRule* rule, const TARMORightsMedium* media, uint32_t count) {
  if (count == 0) return false;
  for (uint32_t i = 0; i < count; ++i) {
    bool allowed = false;
    for (uint32_t k = 0; k < rule->PatternCount && !allowed; ++k) allowed = PatternAllows(rule->Patterns[k], media[i]);
    if (!allowed) return false;
  }
  return true;
}
