// TapOptions_test.cpp -- tarmo-tap's command line: forms of options, defaults, limits, extcap calls and errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TapOptions.h"

namespace {

// What one command line gives: the status, the options and the error text, kept together so that a
// failed assertion can print Error next to the value it checked.
struct Parsed {
  StatusCode St;
  TapOptions O;
  std::string Error;
};

// The arguments come in by value because the program name has to go in front of them as argv[0],
// which brings argc to one more than the test wrote. Unlike the argv of main, the vector has no
// null pointer after its last entry, so the parser must stop at argc.
Parsed Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "tarmo-tap");
  Parsed p{};
  p.St = TapOptionsParse(static_cast<int>(args.size()), args.data(), &p.O, &p.Error);
  return p;
}

// Two plain arguments are the shortest capture call: the host first, then the configuration
// string. The values below are what a user gets without giving any option, so a changed default
// has to be changed here too.
TEST(TapOptions, DefaultsForHostAndConfiguration) {
  const Parsed p = Parse({"server.example", "srl:ttyS0,9600,8e1"});
  ASSERT_EQ(p.St, ORBA_ST_OK) << p.Error;
  EXPECT_EQ(p.O.Mode, TapMode::Capture);
  EXPECT_EQ(p.O.Host, "server.example");
  EXPECT_EQ(p.O.Config, "srl:ttyS0,9600,8e1");
  EXPECT_EQ(p.O.Port, 1793);
  EXPECT_EQ(p.O.ProtocolVersion, 5);
  EXPECT_FALSE(p.O.ProtocolForced) << "an older server is asked again for version 4";
  EXPECT_EQ(p.O.AuthInterval, 30u);
  EXPECT_EQ(p.O.Family, TapFamily::Any);
  EXPECT_EQ(p.O.Count, 0u);
  EXPECT_EQ(p.O.Duration, 0u);
  EXPECT_FALSE(p.O.Write);
  EXPECT_FALSE(p.O.Quiet);
  EXPECT_FALSE(p.O.GapSet) << "each line's own gap";
}

// A port can come from the host text, from -p or from the default 1793, in that order of strength.
// Brackets are needed to put a port after an IPv6 address, and they are removed from the Host that
// is stored.
TEST(TapOptions, TheHostMayCarryThePort) {
  struct Case {
    std::vector<const char*> Args;
    const char* Host;
    uint16_t Port;
  };
  const Case cases[] = {
      {{"server.example:1800", "pcap:lo"}, "server.example", 1800},
      {{"192.0.2.7:65535", "pcap:lo"}, "192.0.2.7", 65535},
      {{"[2001:db8::7]:1800", "pcap:lo"}, "2001:db8::7", 1800},
      {{"[::1]", "pcap:lo"}, "::1", 1793},
      {{"2001:db8::7", "pcap:lo"}, "2001:db8::7", 1793},  // no brackets: all of it is the address
      {{"-p", "1900", "server.example", "pcap:lo"}, "server.example", 1900},
      // The host's port wins over -p, wherever -p stands.
      {{"-p", "1900", "server.example:1800", "pcap:lo"}, "server.example", 1800},
      {{"[::1]:1800", "-p", "1900", "pcap:lo"}, "::1", 1800},
      {{"--capture", "--extcap-interface", "tarmo-tap", "--fifo", "/tmp/f", "--host", "10.0.0.1:2000", "--port",
        "1793", "--config", "pcap:lo"},
       "10.0.0.1", 2000},
  };
  for (const Case& c : cases) {
    // The second argument from the end is the host in the plain forms. Where options stand later
    // it is another word, such as "1900" or "--config", so it serves only as a label. Each case
    // needs at least two arguments, or the index would wrap below zero.
    SCOPED_TRACE(std::string(c.Args[c.Args.size() - 2]));
    const Parsed p = Parse(c.Args);
    ASSERT_EQ(p.St, ORBA_ST_OK) << p.Error;
    EXPECT_EQ(p.O.Host, c.Host);
    EXPECT_EQ(p.O.Port, c.Port);
  }
  // Some of these texts are only the start of the message, which is why the loop searches for them
  // instead of comparing. A colon with nothing behind it is an error and does not fall back to the
  // default port.
  const std::pair<const char*, const char*> bad[] = {
      {"server.example:", "invalid port '' in host 'server.example:'"},
      {"server.example:0", "invalid port '0' in host 'server.example:0'"},
      {"server.example:65536", "invalid port '65536'"},
      {"server.example:http", "invalid port 'http'"},
      {":1800", "no server host given in ':1800'"},
      {"[::1", "invalid host '[::1'"},
      {"[::1]1800", "invalid host '[::1]1800'"},
      {"[]:1800", "no server host given"},
  };
  for (const auto& [host, error] : bad) {
    SCOPED_TRACE(host);
    const Parsed p = Parse({host, "pcap:lo"});
    EXPECT_EQ(p.St, ORBA_ST_SYNTAX);
    EXPECT_NE(p.Error.find(error), std::string::npos) << p.Error;
  }
}

// The option is given in milliseconds and stored in microseconds, so 20 becomes 20000. Both ends
// of the range are accepted, and zero still sets GapSet: an explicit gap of 0 differs from no gap
// given.
TEST(TapOptions, GapFromZeroToAMinute) {
  const std::pair<std::vector<const char*>, uint32_t> cases[] = {
      {{"--gap", "0", "h", "srl:x,9600,8n1"}, 0},
      {{"--gap=20", "h", "srl:x,9600,8n1"}, 20},
      {{"h", "srl:x,9600,8n1", "--gap", "60000"}, 60000},
  };
  for (const auto& [args, gap] : cases) {
    const Parsed p = Parse(args);
    ASSERT_EQ(p.St, ORBA_ST_OK) << p.Error;
    EXPECT_TRUE(p.O.GapSet);
    // The largest product, 60000 * 1000 = 60,000,000, fits easily in 32 bits.
    EXPECT_EQ(p.O.GapUs, gap * 1000u);
  }
}

// ProtocolForced tells that the option was given, not that the value differs from the default: "-P
// 5" names the default version and still sets it.
TEST(TapOptions, AGivenProtocolVersionIsForced) {
  for (const char* v : {"2", "3", "4", "5"}) {
    const Parsed p = Parse({"-P", v, "h", "pcap:lo"});
    ASSERT_EQ(p.St, ORBA_ST_OK) << v << ": " << p.Error;
    // Each version is a single digit, so its character minus '0' is the number: '3' - '0' = 3.
    EXPECT_EQ(p.O.ProtocolVersion, v[0] - '0');
    EXPECT_TRUE(p.O.ProtocolForced) << v;
  }
}

// The digits after the point count from the left as tenths, hundredths and thousandths of a
// millisecond. "0.25" is therefore 250 microseconds, not 25, and "007.5" is 7500 because leading
// zeros do not change the base.
TEST(TapOptions, GapInFractionsOfAMillisecond) {
  const std::pair<const char*, uint32_t> good[] = {
      {"1.5", 1500}, {"0.25", 250}, {"0.001", 1}, {"2.000", 2000}, {"007.5", 7500}, {"60000.000", 60000000},
  };
  for (const auto& [text, us] : good) {
    const Parsed p = Parse({"--gap", text, "h", "srl:x,9600,8n1"});
    ASSERT_EQ(p.St, ORBA_ST_OK) << text << ": " << p.Error;
    EXPECT_EQ(p.O.GapUs, us) << text;
  }
  // A point needs digits on both sides and at most three after it. Signs, spaces, exponents, units
  // and hexadecimal are refused, and "60000.001" is one microsecond above the limit.
  const char* bad[] = {"1.", ".5", "1.2345", "1,5", "-1", "+1", "1e3", "1.5ms", "0x10", "1.2.3", " 1", "60000.001"};
  for (const char* text : bad) {
    const Parsed p = Parse({"--gap", text, "h", "srl:x,9600,8n1"});
    EXPECT_EQ(p.St, ORBA_ST_SYNTAX) << text;
    // Here the whole message is compared, so it must quote the text exactly as it was typed,
    // including the space in " 1".
    EXPECT_EQ(p.Error, std::string("invalid gap '") + text + "' (expected 0 to 60000)") << text;
  }
}

// The four lists set the same options, so one set of checks serves them all. In "-q6w" the last
// letter takes the next argument as its value, while in "-wout.pcapng" the value is the rest of
// the same word. After "--" the remaining words are host and configuration, which may also be
// given by --host and --config.
TEST(TapOptions, ShortLongAttachedAndClusteredFormsMeanTheSame) {
  const std::vector<std::vector<const char*>> forms = {
      {"-p", "2000", "-P", "3", "-a", "7", "-c", "10", "-t", "60", "-w", "out.pcapng", "-q", "-6", "::1", "pcap:lo"},
      {"-p2000", "-P3", "-a7", "-c10", "-t60", "-wout.pcapng", "-q6", "::1", "pcap:lo"},
      {"--port", "2000", "--protocol=3", "--auth-interval", "7", "--count=10", "--duration", "60",
       "--write=out.pcapng", "--quiet", "-6", "--host", "::1", "--config", "pcap:lo"},
      {"-q6w", "out.pcapng", "-p", "2000", "-P", "3", "-a", "7", "-c", "10", "-t", "60", "--", "::1", "pcap:lo"},
  };
  for (const auto& f : forms) {
    const Parsed p = Parse(f);
    ASSERT_EQ(p.St, ORBA_ST_OK) << p.Error;
    EXPECT_EQ(p.O.Port, 2000);
    EXPECT_EQ(p.O.ProtocolVersion, 3);
    EXPECT_TRUE(p.O.ProtocolForced);
    EXPECT_EQ(p.O.AuthInterval, 7u);
    EXPECT_EQ(p.O.Count, 10u);
    EXPECT_EQ(p.O.Duration, 60u);
    EXPECT_TRUE(p.O.Write);
    EXPECT_EQ(p.O.Output, "out.pcapng");
    EXPECT_TRUE(p.O.Quiet);
    EXPECT_EQ(p.O.Family, TapFamily::Ipv6);
    EXPECT_EQ(p.O.Host, "::1");
    EXPECT_EQ(p.O.Config, "pcap:lo");
  }
  const Parsed std = Parse({"-w", "-", "h", "sockraw:lo"});
  ASSERT_EQ(std.St, ORBA_ST_OK);
  EXPECT_EQ(std.O.Output, "-") << "'-' is standard output, not an option";
}

// Every refusal gives the syntax status and a text that names the cause. "--gap=" has a value that
// is empty, whereas "-p" at the end has none, and the two get different messages. The count
// 18446744073709551616 is 2^64, one more than 64 bits hold, and must be refused, not wrapped to 0.
// After -t, "-1" is read as the value and not as an option.
TEST(TapOptions, RefusesBadValuesWithAReason) {
  struct Case {
    std::vector<const char*> Args;
    const char* Reason;
  };
  const Case cases[] = {
      {{"-p", "0", "h", "pcap:lo"}, "invalid port '0'"},
      {{"-p", "65536", "h", "pcap:lo"}, "invalid port '65536'"},
      {{"-p", "12x", "h", "pcap:lo"}, "invalid port '12x'"},
      {{"-P", "1", "h", "pcap:lo"}, "invalid protocol version '1' (expected 2 to 5)"},
      {{"-P", "6", "h", "pcap:lo"}, "invalid protocol version '6' (expected 2 to 5)"},
      {{"-a", "0", "h", "pcap:lo"}, "invalid authentication interval '0'"},
      {{"-c", "0", "h", "pcap:lo"}, "invalid count '0'"},
      {{"-c", "18446744073709551616", "h", "pcap:lo"}, "invalid count"},
      {{"-t", "-1", "h", "pcap:lo"}, "invalid duration '-1'"},
      {{"--gap", "60001", "h", "srl:x,9600,8n1"}, "invalid gap '60001' (expected 0 to 60000)"},
      {{"--gap=", "h", "srl:x,9600,8n1"}, "invalid gap ''"},
      {{"-p"}, "option '-p' needs a value"},
      {{"h", "pcap:lo", "--write"}, "option '--write' needs a value"},
      {{"--quiet=yes", "h", "pcap:lo"}, "option '--quiet' takes no value"},
      {{"-x", "h", "pcap:lo"}, "unknown option '-x'"},
      {{"--bogus", "h", "pcap:lo"}, "unknown option '--bogus'"},
      {{"h", "pcap:lo", "extra"}, "unexpected argument 'extra'"},
      {{}, "no server host given"},
      {{"h"}, "no configuration string given"},
      {{"h", "srl"}, "configuration string 'srl' is too short"},
      {{"--extcap-dlts", "--extcap-interface", "other"}, "unknown extcap interface 'other'"},
      {{"--capture", "--extcap-interface", "tarmo-tap", "--host", "h", "--config", "pcap:lo"}, "--capture needs --fifo"},
      {{"--extcap-interfaces", "--extcap-config"}, "conflicting modes"},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.Args);
    EXPECT_EQ(p.St, ORBA_ST_SYNTAX) << c.Reason;
    EXPECT_NE(p.Error.find(c.Reason), std::string::npos) << "got: " << p.Error;
  }
  // One byte above the limit is refused and the limit itself is accepted. The accepted string is
  // nothing but the letter x, so the parser checks its length but not whether it names a known
  // kind of line.
  const std::string longConfig(65598, 'x');
  const Parsed p = Parse({"h", longConfig.c_str()});
  EXPECT_EQ(p.St, ORBA_ST_SYNTAX);
  EXPECT_EQ(p.Error, "configuration string is too long");
  const std::string longest(65597, 'x');
  EXPECT_EQ(Parse({"h", longest.c_str()}).St, ORBA_ST_OK) << "3-byte length field + 65,597 bytes = 65,600";
}

// Each call selects one mode, and --extcap-version is accepted with a value or without one.
// Assigning a new Parsed to p each time keeps options of one call from reaching the next.
TEST(TapOptions, ExtcapCallsAsWiresharkMakesThem) {
  Parsed p = Parse({"--extcap-interfaces", "--extcap-version=4.0"});
  ASSERT_EQ(p.St, ORBA_ST_OK) << p.Error;
  EXPECT_EQ(p.O.Mode, TapMode::ExtcapInterfaces);

  p = Parse({"--extcap-dlts", "--extcap-interface", "tarmo-tap", "--extcap-version"});
  ASSERT_EQ(p.St, ORBA_ST_OK) << p.Error;
  EXPECT_EQ(p.O.Mode, TapMode::ExtcapDlts);

  p = Parse({"--extcap-config", "--extcap-interface=tarmo-tap"});
  ASSERT_EQ(p.St, ORBA_ST_OK) << p.Error;
  EXPECT_EQ(p.O.Mode, TapMode::ExtcapConfig);

  // An empty capture filter counts as no filter and passes. The options behind it are still read,
  // so the gap of 12 ms arrives as 12000 microseconds.
  p = Parse({"--capture", "--extcap-interface", "tarmo-tap", "--fifo", "/tmp/wireshark_fifo", "--host", "127.0.0.1",
             "--port", "17930", "--config", "srl:pts/3,9600,8n1", "--extcap-capture-filter", "",
             "--auth-interval", "5", "--protocol", "3", "--gap", "12"});
  ASSERT_EQ(p.St, ORBA_ST_OK) << p.Error;
  EXPECT_EQ(p.O.Mode, TapMode::ExtcapCapture);
  EXPECT_EQ(p.O.Fifo, "/tmp/wireshark_fifo");
  EXPECT_EQ(p.O.Host, "127.0.0.1");
  EXPECT_EQ(p.O.Port, 17930);
  EXPECT_EQ(p.O.Config, "srl:pts/3,9600,8n1");
  EXPECT_EQ(p.O.AuthInterval, 5u);
  EXPECT_EQ(p.O.ProtocolVersion, 3);
  EXPECT_EQ(p.O.GapUs, 12000u);

  // The same filter option has two outcomes: without --capture it selects the filter check and the
  // text is kept in CaptureFilter, while together with --capture a text that is not empty is an
  // error.
  p = Parse({"--extcap-interface", "tarmo-tap", "--extcap-capture-filter", "udp"});
  ASSERT_EQ(p.St, ORBA_ST_OK) << p.Error;
  EXPECT_EQ(p.O.Mode, TapMode::ExtcapFilterCheck);
  EXPECT_EQ(p.O.CaptureFilter, "udp");
  p = Parse({"--capture", "--extcap-interface", "tarmo-tap", "--fifo", "/tmp/f", "--host", "h", "--config", "pcap:lo",
             "--extcap-capture-filter", "udp"});
  EXPECT_EQ(p.St, ORBA_ST_SYNTAX) << "a filter Wireshark would expect applied is refused, not dropped";
  EXPECT_NE(p.Error.find("capture filters are not supported"), std::string::npos) << p.Error;

  // Help needs neither host nor configuration to select its mode.
  p = Parse({"--help"});
  EXPECT_EQ(p.O.Mode, TapMode::Help);
  EXPECT_NE(std::string(TapUsageText()).find("Usage: tarmo-tap"), std::string::npos);
}

// With --listen the server dials in: the one argument is the configuration.
TEST(TapOptions, ListenTakesAnAddressAndPortAndNoHost) {
  struct Case {
    std::vector<const char*> Args;
    const char* Address;
    uint16_t Port;
    const char* Config;
  };
  const Case cases[] = {
      {{"--listen", "5000", "pcap:lo"}, kTapListenDefaultAddress, 5000, "pcap:lo"},
      {{"--listen=0.0.0.0:5001", "pcap:lo"}, "0.0.0.0", 5001, "pcap:lo"},
      {{"--listen", "[::]:5002", "--config", "srl:x,9600,8n1"}, "::", 5002, "srl:x,9600,8n1"},
      {{"pcap:lo", "--listen", "collector.example:5003", "--reconnect"}, "collector.example", 5003, "pcap:lo"},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.Args);
    ASSERT_EQ(p.St, ORBA_ST_OK) << c.Args[1] << ": " << p.Error;
    EXPECT_TRUE(p.O.Listen);
    EXPECT_EQ(p.O.ListenAddress, c.Address);
    EXPECT_EQ(p.O.ListenPort, c.Port);
    EXPECT_EQ(p.O.Config, c.Config);
    EXPECT_TRUE(p.O.Host.empty()) << p.O.Host;
  }
  EXPECT_STREQ(kTapListenDefaultAddress, "127.0.0.1") << "opened to the network only by naming an address";
  EXPECT_FALSE(Parse({"h", "pcap:lo"}).O.Listen);
}

// Certificate files named without --tls would protect nothing; --tls
// without them cannot authenticate both ways.
TEST(TapOptions, TlsNeedsItsThreeFilesAndTheFilesNeedTls) {
  Parsed p = Parse({"--tls", "--cert", "me.pem", "--key", "me.key", "--ca", "ca.pem", "--server-name", "site-a", "h",
                    "pcap:lo"});
  ASSERT_EQ(p.St, ORBA_ST_OK) << p.Error;
  EXPECT_TRUE(p.O.Tls);
  EXPECT_EQ(p.O.CertFile, "me.pem");
  EXPECT_EQ(p.O.KeyFile, "me.key");
  EXPECT_EQ(p.O.CaFile, "ca.pem");
  EXPECT_EQ(p.O.ServerName, "site-a");
  p = Parse({"--listen", "5000", "--tls", "--cert=me.pem", "--key=me.key", "--ca=ca.pem", "pcap:lo"});
  ASSERT_EQ(p.St, ORBA_ST_OK) << p.Error;
  EXPECT_TRUE(p.O.Tls && p.O.Listen);
  EXPECT_TRUE(p.O.ServerName.empty());
  // Blank extcap fields are not given.
  p = Parse({"--cert", "", "--key", "", "--ca", "", "--server-name", "", "h", "pcap:lo"});
  ASSERT_EQ(p.St, ORBA_ST_OK) << p.Error;
  EXPECT_FALSE(p.O.Tls);

  const std::pair<std::vector<const char*>, const char*> bad[] = {
      {{"--tls", "h", "pcap:lo"}, "--tls needs --cert FILE, --key FILE and --ca FILE"},
      {{"--tls", "--cert", "c", "--key", "k", "h", "pcap:lo"}, "--tls needs --cert FILE, --key FILE and --ca FILE"},
      {{"--tls", "--cert", "c", "--ca", "a", "h", "pcap:lo"}, "--tls needs --cert FILE, --key FILE and --ca FILE"},
      {{"--ca", "ca.pem", "h", "pcap:lo"}, "--cert, --key, --ca and --server-name need --tls"},
      {{"--server-name", "x", "h", "pcap:lo"}, "--cert, --key, --ca and --server-name need --tls"},
      {{"--listen", "5000", "h", "pcap:lo"}, "--listen takes no server host ('h'): the server dials in"},
      {{"--listen", "5000", "--host", "h", "--config", "pcap:lo"}, "--listen takes no server host ('h')"},
      {{"--listen", "5000"}, "no configuration string given"},
      {{"--listen", "0", "pcap:lo"}, "invalid --listen '0' (expected [ADDR:]PORT)"},
      {{"--listen", "::1:5000", "pcap:lo"}, "invalid --listen '::1:5000'"},
      {{"--listen", "host", "pcap:lo"}, "invalid --listen 'host'"},
      {{"--tls=yes", "h", "pcap:lo"}, "option '--tls' takes no value"},
  };
  for (const auto& [args, reason] : bad) {
    const Parsed b = Parse(args);
    EXPECT_EQ(b.St, ORBA_ST_SYNTAX) << reason;
    EXPECT_NE(b.Error.find(reason), std::string::npos) << "got: " << b.Error;
  }
}

}  // namespace
