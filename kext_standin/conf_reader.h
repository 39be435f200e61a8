// Applying /etc/kestrune.conf to the filter for the command-line tool
// `kestrune`: the file is read by the configuration model; this applies its
// keyword lines and says which it could not.
#ifndef KESTRUNE_KEXT_STANDIN_CONF_READER_H_
#define KESTRUNE_KEXT_STANDIN_CONF_READER_H_

#include <cstddef>
#include <string>
#include <vector>

#include "config/kestrune_conf.h"
#include "kext_client/kestrune_client.h"

namespace kestrune {

// Applies each keyword record to the filter through `client`: "ksEnabled:"
// and the other switches with the value converted as the ks family does,
// "ksAddApp:" with the rule as it stands. Comment records are skipped. Each
// unknown keyword, and each line the filter refused, adds one message to
// *messages naming its line (record i is line i + 1, as the model keeps one
// record per line). Returns the number of keyword records not applied.
size_t ApplyConfLines(const std::vector<ConfigLineRecord>& lines, KestruneClient* client,
                      std::vector<std::string>* messages);

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_CONF_READER_H_
