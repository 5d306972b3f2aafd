// A name an operator can read for every alarm: the table of app/site/alarm_names.tsv, built into
// the program, keyed by rule key. The unit's own names and texts stay as the unit gives them; the
// English name goes beside them, with the input, fuse or module number taken from the alarm's text.
#pragma once

#include <string>
#include <vector>

#include "app/site/alarm_transition.h"

namespace powermon {

// The active alarms as an operator reads them: the most urgent level first, then the oldest.
std::vector<AlarmTransition> by_urgency(std::vector<AlarmTransition> alarms);

struct AlarmName {
    std::string key;
    int level = 0;
    std::string label;  // English; "{n}" stands for the first number in the alarm's text
    std::string unit_name;  // the unit's name for it; empty for powermon's own alarms
    bool ours = false;  // an alarm of powermon's own, not one of the unit's rules
};

// Every row of the table, in its order.
const std::vector<AlarmName>& alarm_names();

// The English name of an alarm with rule key `key` and the unit's text `text` ("battery fuse 4
// blown" for DC_3 and "直流4电池熔丝故障告警"); empty for a key the table does not know.
std::string alarm_label(const std::string& key, const std::string& text);

// Which name comes first where both are shown (the page, the view): English or the unit's own.
enum class AlarmLanguage { English, Unit };

// The table's row for `key`, or null.
const AlarmName* find_alarm_name(const std::string& key);

// An alarm in one line of text (the view, the log): for one of the unit's rules both names, the
// one `lang` asks for first, the other in brackets ("battery fuse 4 blown (电池熔丝故障告警
// 直流4电池熔丝故障告警)"); for one of powermon's own, its name and its text; for a key the
// table does not know, the unit's name and text. Not escaped.
std::string alarm_line_text(const std::string& key, const std::string& name, const std::string& text,
                            AlarmLanguage lang);
// "en" or "unit"; throws ConfigError for anything else.
AlarmLanguage parse_alarm_language(const std::string& text);
const char* alarm_language_code(AlarmLanguage lang);

// docs/alarm-names.md, made from the same table.
std::string alarm_names_markdown();

}  // namespace powermon
