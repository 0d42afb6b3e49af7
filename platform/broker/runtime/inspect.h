// `dockel-broker status` and `dockel-broker notes`: what a running broker's execution groups
// report about their plug-ins (admin.h), as text for people or as JSON.
//
// The plug-in's report lines (record=<kind> then name=value fields, tab separated) are read
// here without knowing the plug-in: a node record becomes a row of its group and flow, a
// segment record is shown once however many groups attach the segment, a note record is a row
// of the listing, and every other numeric field is shown as a counter by its name.
#ifndef DOCKEL_BROKER_RUNTIME_INSPECT_H
#define DOCKEL_BROKER_RUNTIME_INSPECT_H

#include <string>

namespace broker {

// Exit statuses of the two commands: 0 the broker runs (even when a group did not answer:
// the reason is shown with it), 3 it does not run, 1 the run directory cannot be trusted or a
// group refused the request (a bad filter).
int showStatus(const std::string& broker, bool json, std::string* out, std::string* err);

struct NotesQuery {
    std::string node, flow, scope, id;  // empty: no filter
    bool count = false;
    bool json = false;
};
int showNotes(const std::string& broker, const NotesQuery& query, std::string* out,
              std::string* err);

}  // namespace broker

#endif  // DOCKEL_BROKER_RUNTIME_INSPECT_H
