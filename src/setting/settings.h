// The settings records of the service, filled once at start-up from
// ExeDir + "conf/app.ini" and read-only afterwards (passed as const&).
// Field names are the configuration keys, spelled exactly as in the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace hav {

// Section "app". Kept for completeness; nothing in the service reads it.
struct App {
  std::string JwtSecret;
  int32_t PageSize = 0;
  std::string PrefixUrl;
  std::string RuntimeRootPath;
  std::string FileSavePath;
  int32_t FileMaxSize = 0;
  std::vector<std::string> FileAllowType;
  std::string ImageSavePath;
  int32_t ImageMaxSize = 0;  // megabytes in the file, bytes after loading
  std::vector<std::string> ImageAllowExts;
  std::string ThumbnailSavePath;
  int32_t ThumbnailMaxWidth = 0;
  int32_t ThumbnailMaxHeight = 0;
  std::string ExportSavePath;
  std::string QrCodeSavePath;
  std::string FontSavePath;
  std::string LogSavePath;
  std::string LogSaveName;
  std::string LogFileExt;
  std::string TimeFormat;
};

// Section "server".
struct Server {
  std::string RunMode;
  int32_t HttpPort = 0;
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  int32_t NoAuth = 0;
  std::string Mdns_servicename;  // discovery name; blank = no responder
  int32_t Mdns_serviceport = 0;
  int32_t HttpsPort = 0;
  int32_t Https = 0;
  std::string CrtPath;  // ExeDir is put in front after loading
  std::string KeyPath;  // ExeDir is put in front after loading
  std::string MailStart;
  std::string CronFormula;
  std::string WXworkStart;
  std::string WXworkAgentid;
  std::string WXworkSecret;
  std::string WXworkCorpid;
  std::string ServerName;
  std::string DisplayName;
  std::string Description;
  std::string EasName;
  std::string EasPassword;
  std::string EasUrl;
  std::string EasUrlTem;
  std::string Netcard;        // interface giving the fallback broadcast address
  int32_t Broadcast = 0;      // UDP port of the repetition; <= 0 switches it off
  std::string BroadcastAddr;  // UDP destination host of the repetition
  int32_t UseAPI = 0;         // exactly 1 selects API framing on the radio link
  int64_t SendRoute = 0;      // heartbeat interval in ms while idle; <= 0 off
  int32_t ControlComm = 0;    // > 0 switches the relay port on
  int32_t RelayDev = 0;       // relay threshold
};

// Section "database".
struct Database {
  std::string Type;
  std::string User;
  std::string Password;
  std::string Host;  // host, optionally ":port"
  std::string Name;
  bool ShowXormlog = false;  // timing lines of report handlers on stderr
  bool ShowGetSqllog = false;
  bool Showline = false;  // log lines carry file:line of the logging call
  bool Showlog = false;   // copy selected log lines and frame dumps to stdout
  bool CacheApiSql = false;
  std::string TablePrefix;
  // Idle connections the database pool keeps open (5 unless the site sets
  // more): frames arrive in bursts, and each task beyond this many that
  // finishes at once closes its connection, which the next burst reopens.
  int32_t MaxIdleConns = 5;
  // TLS to the server: always encrypted, the server's chain checked against
  // CaFile (PEM; empty = the system's trust store) and its certificate
  // against the name or address in Host. CertFile/KeyFile: a client
  // certificate for servers that ask for one.
  bool UseTLS = false;
  std::string CaFile;
  std::string CertFile;
  std::string KeyFile;
};

// Sections "comm" (radio port) and "Controlcomm" (relay port).
struct SerialOptions {
  std::string PortName;
  uint32_t BaudRate = 0;
  uint32_t DataBits = 0;
  uint32_t StopBits = 0;
  int32_t ParityMode = 0;  // 0 none, 1 odd, 2 even
  bool RTSCTSFlowControl = false;
  uint32_t InterCharacterTimeout = 0;  // ms, rounded to 100 ms
  uint32_t MinimumReadSize = 0;
  bool Rs485Enable = false;
  bool Rs485RtsHighDuringSend = false;
  bool Rs485RtsHighAfterSend = false;
  bool Rs485RxDuringTx = false;
  int32_t Rs485DelayRtsBeforeSend = 0;
  int32_t Rs485DelayRtsAfterSend = 0;
};

// Section "mqtt": the MQTT bridge. No section leaves it off.
struct Mqtt {
  bool Enable = false;
  std::string Host;
  int32_t Port = 0;
  std::string ClientId;
  std::string Path;
  std::string SubTopic;
  std::string PubTopic;
  int32_t Qos = 0;
  bool CleanSession = false;
  bool UseAuth = false;
  std::string User;
  std::string Password;
  bool UseTLS = false;
  std::string CertFile;
  std::string KeyFile;
  std::string CaFile;  // PEM CA certificates the broker is checked against; empty = system store
};

// Section "metrics": the HTTP endpoint of the service's metrics (GET
// /metrics, Prometheus text format). No section leaves it off.
struct MetricsConfig {
  bool Enable = false;
  std::string Listen = "127.0.0.1";  // numeric IPv4 address to listen on
  int32_t Port = 9464;
  // A terminal heard from longer ago than this is marked silent (status
  // --terminals, the status page, the alert rules).
  std::chrono::nanoseconds SilentAfter{std::chrono::minutes(30)};
};

// All records, as loaded by Setup.
struct Settings {
  std::string ExeDir;  // absolute directory of the executable with "/", or empty
  App AppSetting;
  Server ServerSetting;
  Database DatabaseSetting;
  SerialOptions CommSetting;
  SerialOptions ControlCommSetting;
  Mqtt MqttSetting;
  MetricsConfig MetricsSetting;

  bool UseApiFraming() const { return ServerSetting.UseAPI == 1; }
};

}  // namespace hav
