// Maps the sections of conf/app.ini onto the settings records by field name
// (exact, case-sensitive) and describes the known keys and their types, which
// the configuration check ("havrolincom check") compares a file against.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "setting/ini_file.h"
#include "setting/settings.h"

namespace hav {

enum class FieldType { kText, kInt, kInt64, kUint, kBool, kSpan, kList };

struct KnownKey {
  std::string_view name;
  FieldType type;
};

// The mapped sections, in mapping order: "app", "server", "database", "comm",
// "Controlcomm", "mqtt", "metrics".
const std::vector<std::string_view>& MappedSections();
// Keys of a mapped section with their types; empty for any other name.
std::vector<KnownKey> KnownKeys(std::string_view section);

// Fills each record from its section, in mapping order. A missing section, a
// missing key, an empty value and a value its field cannot read leave the
// field as it is. Time spans hold the span as written, or a plain integer as
// that many nanoseconds (the loader turns ReadTimeout into seconds).
void MapSections(const IniFile& file, Settings& out);

// Why value does not suit a field of this type ("not a bool", ...), or empty
// when it does. An empty value is fine: it leaves the field empty on purpose.
std::string ValueProblem(FieldType type, std::string_view value);

// One line per key of a non-default section that no record knows, and per
// value its field cannot read:
//   "[comm] portname: unknown key"
//   "[database] Showlog = enabled: not a bool, ignored"
// Keys of the DEFAULT section are reference sources and are not listed.
std::vector<std::string> CheckSettings(const IniFile& file);

// What keeps an enabled [metrics] section from serving, one line each, in the
// form "[metrics] Port = 70000: ...". Empty when Enable is false.
std::vector<std::string> CheckMetricsSettings(const MetricsConfig& m);

// SilentAfter as the service uses it: whole seconds, at least one; zero or
// less reads as the default 30 minutes.
std::chrono::seconds EffectiveSilentAfter(const MetricsConfig& m);
// The line `check` prints for a SilentAfter of zero or less; empty otherwise.
std::string SilentAfterNote(const MetricsConfig& m);

}  // namespace hav
