// Values the etcd client hands out: stored records, read results and watch events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kit::etcd {

// One stored key. Revisions are the store's global revision numbers.
struct KeyValue {
  std::string key;
  std::string value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;  // changes since creation; 0 in a deletion event
  int64_t lease = 0;    // 0: not bound to a lease
};

// The answer of a read: the records in key order and the store revision the read saw.
struct RangeResult {
  std::vector<KeyValue> kvs;
  int64_t revision = 0;
  bool more = false;  // the limit cut the answer short
  int64_t count = 0;  // number of keys in the range, whatever the limit
};

struct Event {
  enum class Type { Put, Delete };
  Type type = Type::Put;
  // For a deletion (or a lease expiry) the key with its deletion revision as mod_revision.
  KeyValue kv;
  std::optional<KeyValue> prev_kv;  // only with WatchOptions::prev_kv
};

// One delivery of a watch.
struct WatchResponse {
  std::vector<Event> events;
  // Store revision when the server sent this answer.
  int64_t revision = 0;
  // The watch had to restart at the oldest revision the server still holds (the one it wanted
  // is compacted away): changes in between are lost and the receiver should read the range
  // afresh. compact_revision is where the watch goes on from. (A resumed watch whose revision is
  // compacted away starts over with a `reset` answer instead.)
  bool compacted = false;
  int64_t compact_revision = 0;
  // The watch resumed on a server whose history is not the one it had delivered (its data was
  // wiped or restored from an older snapshot, or the cluster replaced), or that it could not
  // compare with it (compacted away, no records held), and started over from a fresh read: events
  // hold every record of the range as it is now, as puts, and replace what the receiver knew
  // (a record it knew that is not among them is gone).
  bool reset = false;
};

struct Lease {
  int64_t id = 0;
  int64_t ttl = 0;  // seconds, as the server decided
};

}  // namespace kit::etcd
