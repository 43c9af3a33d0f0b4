// Number texts in the forms Go's strconv and encoding/json write them, so that our peers read
// exactly what a Go service would have written.
#pragma once

#include <cstdint>
#include <string>

namespace kit::json {

// strconv.FormatFloat: fmt is 'f', 'e', 'E', 'g' or 'G'; prec -1 gives the shortest text that
// reads back as the same value of the given bit size (32 or 64). NaN and infinities are written
// "NaN", "+Inf" and "-Inf".
void AppendFloat(std::string& out, double v, char fmt, int prec, int bits = 64);
std::string FormatFloat(double v, char fmt, int prec, int bits = 64);

// encoding/json's number form: shortest round trip, exponent form only below 1e-6 and from 1e21
// ("1e-7", "1e+21"). Throws EncodeError for NaN and infinities.
void AppendJsonFloat(std::string& out, double v, int bits = 64);

void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

}  // namespace kit::json
