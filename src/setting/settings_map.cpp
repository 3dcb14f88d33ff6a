/*
 * Fills the settings records from the configuration file's sections through one table per record
 * type, each pairing a key name with a pointer to the member it sets. The variant alternative of
 * each member pointer also gives the key's FieldType. This lets the same table drive MapSections,
 * which visits each pointer with Assign to parse and store the text, and KnownKeys, which lists
 * names and types for the check. The "comm" and "Controlcomm" sections share one table and record
 * type but fill different records of Settings.
 */
#include "setting/settings_map.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "setting/value_parse.h"

namespace hav {
namespace {

// Alternatives in the order of FieldType.
template <class Rec>
using Member = std::variant<std::string Rec::*, int32_t Rec::*, int64_t Rec::*, uint32_t Rec::*, bool Rec::*,
                            std::chrono::nanoseconds Rec::*, std::vector<std::string> Rec::*>;

// A key name paired with the member it fills; the name views a string literal, so the tables own
// no storage.
template <class Rec>
struct Field {
  std::string_view name;
  // The alternative index doubles as the FieldType, so the Member alternatives and FieldType must
  // stay in the same order; for example, a bool member is alternative 4, which KeysOf turns into
  // kBool.
  Member<Rec> member;
};

// Each table's order is the order its fields are assigned and the order KnownKeys reports them.
const Field<App> kAppFields[] = {
    {"JwtSecret", &App::JwtSecret},
    {"PageSize", &App::PageSize},
    {"PrefixUrl", &App::PrefixUrl},
    {"RuntimeRootPath", &App::RuntimeRootPath},
    {"FileSavePath", &App::FileSavePath},
    {"FileMaxSize", &App::FileMaxSize},
    {"FileAllowType", &App::FileAllowType},
    {"ImageSavePath", &App::ImageSavePath},
    {"ImageMaxSize", &App::ImageMaxSize},
    {"ImageAllowExts", &App::ImageAllowExts},
    {"ThumbnailSavePath", &App::ThumbnailSavePath},
    {"ThumbnailMaxWidth", &App::ThumbnailMaxWidth},
    {"ThumbnailMaxHeight", &App::ThumbnailMaxHeight},
    {"ExportSavePath", &App::ExportSavePath},
    {"QrCodeSavePath", &App::QrCodeSavePath},
    {"FontSavePath", &App::FontSavePath},
    {"LogSavePath", &App::LogSavePath},
    {"LogSaveName", &App::LogSaveName},
    {"LogFileExt", &App::LogFileExt},
    {"TimeFormat", &App::TimeFormat},
};

const Field<Server> kServerFields[] = {
    {"RunMode", &Server::RunMode},
    {"HttpPort", &Server::HttpPort},
    {"ReadTimeout", &Server::ReadTimeout},
    {"WriteTimeout", &Server::WriteTimeout},
    {"NoAuth", &Server::NoAuth},
    {"Mdns_servicename", &Server::Mdns_servicename},
    {"Mdns_serviceport", &Server::Mdns_serviceport},
    {"HttpsPort", &Server::HttpsPort},
    {"Https", &Server::Https},
    {"CrtPath", &Server::CrtPath},
    {"KeyPath", &Server::KeyPath},
    {"MailStart", &Server::MailStart},
    {"CronFormula", &Server::CronFormula},
    {"WXworkStart", &Server::WXworkStart},
    {"WXworkAgentid", &Server::WXworkAgentid},
    {"WXworkSecret", &Server::WXworkSecret},
    {"WXworkCorpid", &Server::WXworkCorpid},
    {"ServerName", &Server::ServerName},
    {"DisplayName", &Server::DisplayName},
    {"Description", &Server::Description},
    {"EasName", &Server::EasName},
    {"EasPassword", &Server::EasPassword},
    {"EasUrl", &Server::EasUrl},
    {"EasUrlTem", &Server::EasUrlTem},
    {"Netcard", &Server::Netcard},
    {"Broadcast", &Server::Broadcast},
    {"BroadcastAddr", &Server::BroadcastAddr},
    {"UseAPI", &Server::UseAPI},
    {"SendRoute", &Server::SendRoute},
    {"ControlComm", &Server::ControlComm},
    {"RelayDev", &Server::RelayDev},
};

const Field<Database> kDatabaseFields[] = {
    {"Type", &Database::Type},
    {"User", &Database::User},
    {"Password", &Database::Password},
    {"Host", &Database::Host},
    {"Name", &Database::Name},
    {"ShowXormlog", &Database::ShowXormlog},
    {"ShowGetSqllog", &Database::ShowGetSqllog},
    {"Showline", &Database::Showline},
    {"Showlog", &Database::Showlog},
    {"CacheApiSql", &Database::CacheApiSql},
    {"TablePrefix", &Database::TablePrefix},
    {"MaxIdleConns", &Database::MaxIdleConns},
    {"UseTLS", &Database::UseTLS},
    {"CaFile", &Database::CaFile},
    {"CertFile", &Database::CertFile},
    {"KeyFile", &Database::KeyFile},
};

// One table for both serial sections; MapSections applies it twice, to CommSetting and
// ControlCommSetting.
const Field<SerialOptions> kSerialFields[] = {
    {"PortName", &SerialOptions::PortName},
    {"BaudRate", &SerialOptions::BaudRate},
    {"DataBits", &SerialOptions::DataBits},
    {"StopBits", &SerialOptions::StopBits},
    {"ParityMode", &SerialOptions::ParityMode},
    {"RTSCTSFlowControl", &SerialOptions::RTSCTSFlowControl},
    {"InterCharacterTimeout", &SerialOptions::InterCharacterTimeout},
    {"MinimumReadSize", &SerialOptions::MinimumReadSize},
    {"Rs485Enable", &SerialOptions::Rs485Enable},
    {"Rs485RtsHighDuringSend", &SerialOptions::Rs485RtsHighDuringSend},
    {"Rs485RtsHighAfterSend", &SerialOptions::Rs485RtsHighAfterSend},
    {"Rs485RxDuringTx", &SerialOptions::Rs485RxDuringTx},
    {"Rs485DelayRtsBeforeSend", &SerialOptions::Rs485DelayRtsBeforeSend},
    {"Rs485DelayRtsAfterSend", &SerialOptions::Rs485DelayRtsAfterSend},
};

const Field<Mqtt> kMqttFields[] = {
    {"Enable", &Mqtt::Enable},     {"Host", &Mqtt::Host},         {"Port", &Mqtt::Port},
    {"ClientId", &Mqtt::ClientId}, {"Path", &Mqtt::Path},         {"SubTopic", &Mqtt::SubTopic},
    {"PubTopic", &Mqtt::PubTopic}, {"Qos", &Mqtt::Qos},           {"CleanSession", &Mqtt::CleanSession},
    {"UseAuth", &Mqtt::UseAuth},   {"User", &Mqtt::User},         {"Password", &Mqtt::Password},
    {"UseTLS", &Mqtt::UseTLS},     {"CertFile", &Mqtt::CertFile}, {"KeyFile", &Mqtt::KeyFile},
    {"CaFile", &Mqtt::CaFile},
};

const Field<MetricsConfig> kMetricsFields[] = {
    {"Enable", &MetricsConfig::Enable},
    {"Listen", &MetricsConfig::Listen},
    {"Port", &MetricsConfig::Port},
    {"SilentAfter", &MetricsConfig::SilentAfter},
};

// Reads text into the member's type; unreadable text leaves the field alone.
template <class Rec>
struct Assign {
  // Assign lives only for one std::visit call in MapSection, where the record and the value string
  // both outlive it.
  Rec& rec;
  std::string_view text;

  // Text is stored as IniFile returns it, with no trimming here.
  void operator()(std::string Rec::*m) const { rec.*m = std::string(text); }
  // Example: "0x1_0000_0005" parses as 2^32 + 5 and stores 5, and "-1" stores -1.
  void operator()(int32_t Rec::*m) const {
    // Only the low 32 bits are kept, as the field is 32 bits wide.
    if (auto v = ParseInt64(text)) rec.*m = static_cast<int32_t>(static_cast<uint32_t>(*v));
  }
  void operator()(int64_t Rec::*m) const {
    if (auto v = ParseInt64(text)) rec.*m = *v;
  }
  // ParseUint64 takes no sign, so "-1" leaves the field alone; a value past 2^32 - 1 keeps its low
  // 32 bits, e.g. 4294967296 stores 0.
  void operator()(uint32_t Rec::*m) const {
    if (auto v = ParseUint64(text)) rec.*m = static_cast<uint32_t>(*v);
  }
  // Only the exact words of ParseBool's lists count; "TRUE" works but "tRUE" leaves the field
  // unchanged.
  void operator()(bool Rec::*m) const {
    if (auto v = ParseBool(text)) rec.*m = *v;
  }
  // plain_count is dropped here, so "30" lands as 30 ns; only ReadTimeout is later rescaled by
  // rereading the raw text.
  void operator()(std::chrono::nanoseconds Rec::*m) const {
    if (auto v = ParseSpan(text)) rec.*m = v->span;
  }
  // The whole vector is replaced; "," gives an empty list in place of any previous items.
  void operator()(std::vector<std::string> Rec::*m) const { rec.*m = SplitList(text); }
};

// An absent section returns before any key is read, so its record keeps every prior value.
template <class Rec>
void MapSection(const IniFile& file, std::string_view name, std::span<const Field<Rec>> fields, Rec& rec) {
  const IniSection* section = file.FindSection(name);
  if (!section) return;
  for (const Field<Rec>& f : fields) {
    std::optional<std::string> value = file.Value(name, f.name);
    if (!value || value->empty()) continue;
    // std::visit picks the Assign overload that matches the member pointer's type, so each key is
    // parsed by its field's type.
    std::visit(Assign<Rec>{rec, *value}, f.member);
  }
}

// Builds the name and type list from a table without touching any record.
template <class Rec>
std::vector<KnownKey> KeysOf(std::span<const Field<Rec>> fields) {
  std::vector<KnownKey> keys;
  // Casting the variant index relies on the matching order of Member and FieldType.
  for (const Field<Rec>& f : fields) keys.push_back({f.name, static_cast<FieldType>(f.member.index())});
  return keys;
}

}  // namespace

// Built once on first call; the returned reference stays valid for the rest of the program.
const std::vector<std::string_view>& MappedSections() {
  static const std::vector<std::string_view> kNames = {"app",         "server", "database", "comm",
                                                       "Controlcomm", "mqtt",   "metrics"};
  return kNames;
}

std::vector<KnownKey> KnownKeys(std::string_view section) {
  if (section == "app") return KeysOf<App>(kAppFields);
  if (section == "server") return KeysOf<Server>(kServerFields);
  if (section == "database") return KeysOf<Database>(kDatabaseFields);
  // Both serial sections report the same key list, as they share kSerialFields.
  if (section == "comm" || section == "Controlcomm") return KeysOf<SerialOptions>(kSerialFields);
  if (section == "mqtt") return KeysOf<Mqtt>(kMqttFields);
  if (section == "metrics") return KeysOf<MetricsConfig>(kMetricsFields);
  // Matching is exact, so a name like "Comm" or "MQTT" gets no keys.
  return {};
}

// Each record keeps whatever values `out` already held for keys the file does not give, so callers
// preset defaults before this call.
void MapSections(const IniFile& file, Settings& out) {
  MapSection<App>(file, "app", kAppFields, out.AppSetting);
  MapSection<Server>(file, "server", kServerFields, out.ServerSetting);
  MapSection<Database>(file, "database", kDatabaseFields, out.DatabaseSetting);
  MapSection<SerialOptions>(file, "comm", kSerialFields, out.CommSetting);
  MapSection<SerialOptions>(file, "Controlcomm", kSerialFields, out.ControlCommSetting);
  MapSection<Mqtt>(file, "mqtt", kMqttFields, out.MqttSetting);
  MapSection<MetricsConfig>(file, "metrics", kMetricsFields, out.MetricsSetting);
}

}  // namespace hav
