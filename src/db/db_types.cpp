#include "db/db_types.h"

#include "db/row_convert.h"

namespace hav {

SqlArg ArgFromColumn(const ColumnValue& v) {
  struct Visitor {
    SqlArg operator()(bool b) const { return b; }
    SqlArg operator()(int64_t i) const { return i; }
    SqlArg operator()(uint64_t u) const { return u; }
    SqlArg operator()(double d) const { return d; }
    // No column arrives as a complex number from this client; a text keeps
    // the value readable should one ever be passed back.
    SqlArg operator()(const std::complex<double>& c) const {
      std::string im = FormatFloatPlain(c.imag());
      if (im.front() != '-' && im.front() != '+') im = "+" + im;
      return "(" + FormatFloatPlain(c.real()) + im + "i)";
    }
    SqlArg operator()(const std::string& s) const { return s; }
    SqlArg operator()(const Timestamp& t) const { return t; }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace hav
