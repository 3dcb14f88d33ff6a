/*
 * Tests the step that turns a parsed INI file into the typed Settings record. MapSections fills
 * each record only from the section of exactly that name and converts the text by field type.
 * CheckSettings lists the unknown keys and unreadable values in file order, and KnownKeys exposes
 * the key table of each section. The helpers Mapped and Check parse first and expect success, so
 * every case here is about mapping rather than syntax. A last block covers the metrics record:
 * which values make it unusable, how SilentAfter falls back, and the defaults it is mapped with.
 */
#include <gtest/gtest.h>

#include <string>

#include "setting/settings_map.h"

namespace hav {
namespace {

// The text must parse: the check reports a failure but does not stop, and value() is read anyway.
Settings Mapped(const std::string& text) {
  Result<IniFile> file = ParseIni(text);
  EXPECT_TRUE(file.ok()) << file.status.message();
  Settings s;
  MapSections(file.value(), s);
  return s;
}

// The values show the conversions. FileAllowType splits on commas and trims each item. SendRoute
// accepts 0x and _ separators (0x1_0000_0000 is 1 << 32). yes, on and true all read as true.
// DataBits set only in [Controlcomm] leaves the [comm] record at zero, so the two serial sections
// fill separate records.
TEST(MapSections, FillsEachRecordFromItsSectionByExactName) {
  Settings s = Mapped(
      "[app]\nPageSize = 10\nFileAllowType = .txt, .csv\n"
      "[server]\nMdns_servicename = havrolin\nUseAPI = 1\nSendRoute = 0x1_0000_0000\nRunMode = release\n"
      "[database]\nUser = hav\nHost = 127.0.0.1:3306\nShowlog = yes\n"
      "[comm]\nPortName = /dev/ttyUSB0\nBaudRate = 9600\nParityMode = -1\nRs485Enable = on\n"
      "[Controlcomm]\nPortName = /dev/ttyUSB1\nDataBits = 8\n"
      "[mqtt]\nEnable = true\nHost = broker.local\nPort = 8883\nQos = 1\n");
  EXPECT_EQ(s.AppSetting.PageSize, 10);
  EXPECT_EQ(s.AppSetting.FileAllowType, (std::vector<std::string>{".txt", ".csv"}));
  EXPECT_EQ(s.ServerSetting.Mdns_servicename, "havrolin");
  EXPECT_EQ(s.ServerSetting.RunMode, "release");
  // UseApiFraming is derived from UseAPI. Here 1 enables it, while the load tests show that 2 does
  // not.
  EXPECT_TRUE(s.UseApiFraming());
  EXPECT_EQ(s.ServerSetting.SendRoute, int64_t{1} << 32);
  EXPECT_EQ(s.DatabaseSetting.User, "hav");
  EXPECT_EQ(s.DatabaseSetting.Host, "127.0.0.1:3306");
  EXPECT_TRUE(s.DatabaseSetting.Showlog);
  EXPECT_EQ(s.CommSetting.PortName, "/dev/ttyUSB0");
  EXPECT_EQ(s.CommSetting.BaudRate, 9600u);
  EXPECT_EQ(s.CommSetting.ParityMode, -1);
  EXPECT_TRUE(s.CommSetting.Rs485Enable);
  EXPECT_EQ(s.ControlCommSetting.PortName, "/dev/ttyUSB1");
  EXPECT_EQ(s.ControlCommSetting.DataBits, 8u);
  EXPECT_EQ(s.CommSetting.DataBits, 0u);
  EXPECT_TRUE(s.MqttSetting.Enable);
  EXPECT_EQ(s.MqttSetting.Host, "broker.local");
  EXPECT_EQ(s.MqttSetting.Port, 8883);
  EXPECT_EQ(s.MqttSetting.Qos, 1);
}

// Keys above the first header go to DEFAULT, which no record maps, so a top-level PortName never
// reaches CommSetting. Absent sections leave their records at zero values.
TEST(MapSections, MissingSectionsLeaveRecordsEmpty) {
  Settings s = Mapped("PortName = /dev/ttyS0\n[server]\nUseAPI = 1\n");
  EXPECT_EQ(s.CommSetting.PortName, "");  // DEFAULT maps onto nothing
  EXPECT_FALSE(s.MqttSetting.Enable);
  EXPECT_EQ(s.MqttSetting.Host, "");
  EXPECT_EQ(s.DatabaseSetting.Name, "");
}

// read renders the mapped field as a string, so fields of different types share one table. line is
// placed under a [section] header.
struct TypeCase {
  const char* line;  // in section [comm] or [server]
  const char* section;
  std::string (*read)(const Settings&);
  const char* want;
};

std::string UseApi(const Settings& s) { return std::to_string(s.ServerSetting.UseAPI); }
std::string SendRoute(const Settings& s) { return std::to_string(s.ServerSetting.SendRoute); }
std::string Baud(const Settings& s) { return std::to_string(s.CommSetting.BaudRate); }
std::string Parity(const Settings& s) { return std::to_string(s.CommSetting.ParityMode); }
std::string RtsCts(const Settings& s) { return s.CommSetting.RTSCTSFlowControl ? "true" : "false"; }
std::string PortName(const Settings& s) { return s.CommSetting.PortName; }
// Counts are in nanoseconds: 1m30s is 90000000000 and 100ms is 100000000.
std::string ReadTimeoutNs(const Settings& s) { return std::to_string(s.ServerSetting.ReadTimeout.count()); }
std::string WriteTimeoutNs(const Settings& s) { return std::to_string(s.ServerSetting.WriteTimeout.count()); }

// Signed 32-bit fields keep the low 32 bits of any value that fits 64 bits: 4294967297 is 2^32 +
// 1, and -4294967295 is 1 modulo 2^32. Wider values read as 0. Unsigned fields reject both signs
// but accept 0o and 0b prefixes. A span such as 5s is no integer. Key names must match case
// exactly, and bool accepts On but not enabled.
TEST(MapSections, TypeRules) {
  const TypeCase cases[] = {
      {"UseAPI = 2", "server", UseApi, "2"},
      {"UseAPI = 0x1", "server", UseApi, "1"},
      {"UseAPI = one", "server", UseApi, "0"},
      {"UseAPI = 4294967297", "server", UseApi, "1"},  // low 32 bits
      {"UseAPI = -4294967295", "server", UseApi, "1"},
      {"UseAPI = 99999999999999999999", "server", UseApi, "0"},  // not even 64 bits: unreadable
      {"SendRoute = -500", "server", SendRoute, "-500"},
      {"SendRoute = 1_000", "server", SendRoute, "1000"},
      {"SendRoute = 5s", "server", SendRoute, "0"},
      {"BaudRate = 0o22600", "comm", Baud, "9600"},
      {"BaudRate = -9600", "comm", Baud, "0"},
      {"BaudRate = +9600", "comm", Baud, "0"},
      {"BaudRate = 5s", "comm", Baud, "0"},  // a span is no number of this field
      {"BaudRate = 0s", "comm", Baud, "0"},
      {"BaudRate = 4294967297", "comm", Baud, "1"},
      {"ParityMode = 0b10", "comm", Parity, "2"},
      {"RTSCTSFlowControl = On", "comm", RtsCts, "true"},
      {"RTSCTSFlowControl = enabled", "comm", RtsCts, "false"},
      {"PortName = '/dev/tty USB'", "comm", PortName, "/dev/tty USB"},
      {"portname = /dev/ttyUSB0", "comm", PortName, ""},
      {"ReadTimeout = 1m30s", "server", ReadTimeoutNs, "90000000000"},
      {"ReadTimeout = 60", "server", ReadTimeoutNs, "60"},  // seconds only after loading
      {"ReadTimeout = later", "server", ReadTimeoutNs, "0"},
      {"WriteTimeout = 100ms", "server", WriteTimeoutNs, "100000000"},
  };
  for (const TypeCase& c : cases) {
    // Each row gets a fresh parse and a fresh Settings, so other fields stay at zero.
    Settings s = Mapped(std::string("[") + c.section + "]\n" + c.line + "\n");
    EXPECT_EQ(c.read(s), c.want) << c.line;
  }
}

// Replacement runs before conversion: BaudRate receives the text 9600 from DEFAULT, and tty
// resolves within [comm] even though it is defined after the line that uses it.
TEST(MapSections, ReferencesAreResolvedBeforeTyping) {
  Settings s = Mapped("port = 9600\n[comm]\nBaudRate = %(port)s\nPortName = /dev/%(tty)s\ntty = ttyS1\n");
  EXPECT_EQ(s.CommSetting.BaudRate, 9600u);
  EXPECT_EQ(s.CommSetting.PortName, "/dev/ttyS1");
}

// An empty value, even a quoted empty string, leaves the field at zero or empty instead of
// failing.
TEST(MapSections, EmptyValueLeavesFieldsEmpty) {
  Settings s = Mapped("[app]\nFileAllowType =\n[server]\nUseAPI =\n[comm]\nPortName = \"\"\n");
  EXPECT_TRUE(s.AppSetting.FileAllowType.empty());
  EXPECT_EQ(s.ServerSetting.UseAPI, 0);
  EXPECT_EQ(s.CommSetting.PortName, "");
}

std::vector<std::string> Check(const std::string& text) {
  Result<IniFile> file = ParseIni(text);
  EXPECT_TRUE(file.ok()) << file.status.message();
  return CheckSettings(file.value());
}

// The list follows file order and omits DEFAULT keys such as base, a known key with an empty value
// (HttpPort), values cut at an inline comment (Password), WriteTimeout = 5 and Showline = yes. A
// value beyond 32 bits is warned about but still used. [Comm] differs from [comm] by case, so its
// keys are all unknown.
TEST(CheckSettings, ListsUnknownKeysAndUnreadableValues) {
  const std::vector<std::string> lines = Check(
      "base = 1\n"
      "[database]\nShowlog = enabled\nShowline = yes\nPassword = x#y\n"
      "[comm]\nportname = /dev/ttyUSB0\nBaudRate = 5s\nDataBits = 8\nInterCharacterTimeout = 0x1_0000_0064\n"
      "[server]\nUseAPI = api\nSendRoute = %(beat)s\nReadTimeout = soon\nWriteTimeout = 5\nHttpPort =\n"
      "[Comm]\nPortName = /dev/ttyUSB0\n"
      "[mqtt]\nQos = 1\nEnable = maybe\n"
      "[app]\nImageAllowExts = .jpg,.png\n");
  const std::vector<std::string> want = {
      "[database] Showlog = enabled: not a bool; ignored",
      "[comm] portname: unknown key",
      "[comm] BaudRate = 5s: not an unsigned integer; ignored",
      "[comm] InterCharacterTimeout = 0x1_0000_0064: out of the 32-bit range; only the low 32 bits are used",
      "[server] UseAPI = api: not an integer; ignored",
      "[server] SendRoute = %(beat)s: not a 64-bit integer; ignored",
      "[server] ReadTimeout = soon: not a time span; ignored",
      "[Comm] PortName: unknown key",
      "[mqtt] Enable = maybe: not a bool; ignored",
  };
  EXPECT_EQ(lines, want);
}

// A multi-line value is printed with its line break written as backslash n.
TEST(CheckSettings, CleanFileGivesNoLinesAndMultiLineValuesStayOnOneLine) {
  EXPECT_TRUE(Check("[server]\nUseAPI = 1\n[database]\nShowlog = false\n").empty());
  EXPECT_EQ(Check("[server]\nUseAPI = `1\n2`\n"),
            std::vector<std::string>{"[server] UseAPI = 1\\n2: not an integer; ignored"});
}

// [comm] and [Controlcomm] share one 14-key table that starts with PortName as text. Lookup is
// case-sensitive, and unmapped names such as DEFAULT get an empty table. The counts pin each
// table's size, so adding a key means changing them.
TEST(KnownKeys, SerialSectionsShareOneTableOtherNamesKnowNothing) {
  const std::vector<KnownKey> comm = KnownKeys("comm");
  ASSERT_EQ(comm.size(), 14u);
  EXPECT_EQ(comm.front().name, "PortName");
  EXPECT_EQ(comm.front().type, FieldType::kText);
  EXPECT_EQ(KnownKeys("Controlcomm").size(), 14u);
  EXPECT_TRUE(KnownKeys("Comm").empty());
  EXPECT_TRUE(KnownKeys("DEFAULT").empty());
  EXPECT_EQ(KnownKeys("server").size(), 31u);
  EXPECT_EQ(KnownKeys("app").size(), 20u);
  EXPECT_EQ(KnownKeys("database").size(), 16u);  // with MaxIdleConns and the four TLS keys
  EXPECT_EQ(KnownKeys("mqtt").size(), 16u);
}

}  // namespace
}  // namespace hav

namespace hav {
namespace {

// Values are judged only when Enable is set. Listen must be a numeric IPv4 address (localhost and
// an octet of 300 fail), and Port must lie in 1 to 65535. Each bad field adds its own line, with
// Listen first.
TEST(CheckMetricsSettings, BadValuesOfAnEnabledSectionAreReported) {
  struct Case {
    bool enable;
    const char* listen;
    int32_t port;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {false, "nonsense", 0, {}},  // off: nothing is served, nothing to say
      {true, "127.0.0.1", 9464, {}},
      {true, "0.0.0.0", 65535, {}},
      {true, "localhost", 9464, {"[metrics] Listen = localhost: not a numeric IPv4 address; metrics are not served"}},
      {true, "127.0.0.1", 0, {"[metrics] Port = 0: not a port (1-65535); metrics are not served"}},
      {true,
       "10.0.0.300",
       70000,
       {"[metrics] Listen = 10.0.0.300: not a numeric IPv4 address; metrics are not served",
        "[metrics] Port = 70000: not a port (1-65535); metrics are not served"}},
  };
  for (const Case& c : cases) {
    MetricsConfig m;
    m.Enable = c.enable;
    m.Listen = c.listen;
    m.Port = c.port;
    EXPECT_EQ(CheckMetricsSettings(m), c.want) << c.listen << ":" << c.port;
  }
}

// EffectiveSilentAfter works in whole seconds, so 1500 ms becomes 2 s. A zero or negative span
// falls back to 1800 s and makes SilentAfterNote non-empty.
TEST(CheckMetricsSettings, SilentAfterOfZeroOrLessReadsAsTheDefault) {
  using std::chrono::seconds;
  struct Case {
    std::chrono::nanoseconds set;
    seconds used;
    bool noted;
  } const cases[] = {{std::chrono::minutes(30), seconds(1800), false},
                     {std::chrono::milliseconds(1500), seconds(2), false},
                     {seconds(0), seconds(1800), true},
                     {-std::chrono::minutes(5), seconds(1800), true}};
  for (const Case& c : cases) {
    MetricsConfig m;
    m.SilentAfter = c.set;
    EXPECT_EQ(EffectiveSilentAfter(m), c.used) << c.set.count();
    EXPECT_EQ(!SilentAfterNote(m).empty(), c.noted) << c.set.count();
  }
  MetricsConfig zero;
  zero.SilentAfter = seconds(0);
  EXPECT_EQ(SilentAfterNote(zero),
            "[metrics] SilentAfter = 0s: not above zero; terminals count as silent after the default 30 minutes");
}

TEST(CheckMetricsSettings, SectionIsMappedWithDefaultsAndTypeChecked) {
  Result<IniFile> file = ParseIni("[metrics]\nEnable = maybe\nPort = 9o\n");
  ASSERT_TRUE(file.ok());
  const std::vector<std::string> want = {"[metrics] Enable = maybe: not a bool; ignored",
                                         "[metrics] Port = 9o: not an integer; ignored"};
  EXPECT_EQ(CheckSettings(file.value()), want);
  Settings s;
  MapSections(file.value(), s);
  EXPECT_FALSE(s.MetricsSetting.Enable);
  EXPECT_EQ(s.MetricsSetting.Listen, "127.0.0.1");
  EXPECT_EQ(s.MetricsSetting.Port, 9464);
}

}  // namespace
}  // namespace hav
