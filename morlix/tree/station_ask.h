// Reads many children's fields in full forwarding requests, for the station
// operations: each answer says whether something sound answered, and a
// forwarding request whose reply cannot be believed (a sub-reply missing or
// cut short, an ID reported that is not the one asked) is asked again one
// request at a time. Private to morlix/tree/.
#ifndef MORLIX_TREE_STATION_ASK_H
#define MORLIX_TREE_STATION_ASK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "morlix/master/child_batch.h"
#include "morlix/master/morlix.h"

namespace morlix::tree {

// One read: CM_CMD_GET_ID, CM_CMD_READ_AUX or CM_CMD_READ_SETTINGS.
struct Ask {
    uint8_t command = CM_CMD_GET_ID;
    uint8_t port = 0;
    uint8_t id = 0;
};

// What came of a read.
struct Answer {
    enum class Kind : uint8_t {
        Unasked,  // never answered: the line or the master failed (error says how)
        Absent,   // an empty frame: nothing at that port and ID
        Sound,    // answered with a sound frame and 'd'; a GetId with the ID asked
        Unsound,  // something answers there, wrongly (error says how)
    };
    Kind kind = Kind::Unasked;
    uint8_t value = 0;          // Sound: the ID or aux byte read
    ModuleSettings settings{};  // Sound ReadSettings: the record read
    std::string error;          // Unasked, Unsound: the library's message, no line end

    // Something answers there, soundly or not: the ID is not free.
    bool Occupied() const { return kind == Kind::Sound || kind == Kind::Unsound; }
};

class Asker {
  public:
    // Room for `most` reads in one Run.
    Asker(Morlix& master, std::size_t most);

    // Asks every read of `asks` (at most `most`), filling `answers` (resized
    // to match). Allocates nothing while every reply can be believed.
    void Run(const std::vector<Ask>& asks, std::vector<Answer>& answers);

    std::size_t forwardingRequests = 0;  // sent by every Run, failed ones included
    // A read asked on its own failed as a whole, and so did the master's own
    // GetModuleId: the reads not yet answered are Unasked.
    bool masterLost = false;

  private:
    void Queue(const Ask& ask);
    void Take(const Ask& ask, int handle, Answer& answer) const;
    static bool Believable(const Ask& ask, const ChildResult& result);

    Morlix& master_;
    ChildBatch batch_;
    std::vector<int> handles_;
    std::vector<int> groups_;  // the forwarding request each read went in
    std::vector<bool> redo_;   // a forwarding request to ask again
};

}  // namespace morlix::tree

#endif  // MORLIX_TREE_STATION_ASK_H
