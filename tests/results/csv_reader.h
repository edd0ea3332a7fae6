#pragma once
// A strict reader of CSV text as spreadsheets read it (quoted fields with doubled quotes and
// line breaks inside, CR LF record ends), so that the tests see the file as its users do.

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace resultstest {

struct CsvRecord {
    std::vector<std::string> fields;
    std::string raw;  // the record's bytes, line end included
};

// Every record of text. An error (a quote inside an unquoted field, text after a closing
// quote, an open quote at the end, a record without its CR LF) fails the test.
inline std::vector<CsvRecord> ReadCsv(const std::string& text) {
    std::vector<CsvRecord> records;
    std::size_t at = 0;
    while (at < text.size()) {
        CsvRecord record;
        const std::size_t start = at;
        std::string field;
        bool done = false;
        while (!done) {
            field.clear();
            if (at < text.size() && text[at] == '"') {
                ++at;
                for (;;) {
                    if (at >= text.size()) {
                        ADD_FAILURE() << "open quote at the end, record at " << start;
                        return records;
                    }
                    if (text[at] == '"') {
                        if (at + 1 < text.size() && text[at + 1] == '"') {
                            field += '"';
                            at += 2;
                            continue;
                        }
                        ++at;
                        break;
                    }
                    field += text[at++];
                }
            } else {
                while (at < text.size() && text[at] != ',' && text[at] != '\r' &&
                       text[at] != '\n') {
                    if (text[at] == '"') {
                        ADD_FAILURE() << "quote inside an unquoted field at " << at;
                        return records;
                    }
                    field += text[at++];
                }
            }
            record.fields.push_back(field);
            if (at < text.size() && text[at] == ',') {
                ++at;
            } else if (text.compare(at, 2, "\r\n") == 0) {
                at += 2;
                done = true;
            } else {
                ADD_FAILURE() << "record at " << start << " not ended by CR LF";
                return records;
            }
        }
        record.raw = text.substr(start, at - start);
        records.push_back(std::move(record));
    }
    return records;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Seconds since 1970 of "YYYY-MM-DDTHH:MM:SS+hh:mm" (or -hh:mm); nothing when malformed.
inline std::optional<std::int64_t> ParseIsoTime(const std::string& text) {
    int y, mo, d, h, mi, s, oh, om;
    char sign;
    int used = 0;
    if (text.size() != 25 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d%n", &y, &mo, &d, &h, &mi, &s,
                    &sign, &oh, &om, &used) != 9 ||
        used != 25 || (sign != '+' && sign != '-')) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    const std::int64_t offset = (oh * 3600 + om * 60) * (sign == '+' ? 1 : -1);
    return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

}  // namespace resultstest
