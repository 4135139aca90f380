// The compact form of a delivery-report record that nobody holds: one heap block (dlr_node_t)
// with the keys it is indexed and listed under, its flags, and every field of the record packed
// after them; a record is expanded into a dlr_t only while it is taken.
//
// Data: the id, the index keyword (the keyword past its leading '0's, as last indexed), then the
// record's own fields: its status, times, delay, numbering attributes and texts (a text equal to
// an earlier one as a reference to it; a time equal to its listed key as one byte), its parts,
// options and, when set, the in-memory pointers (callback, its data, the spool-tree node).
// Decoding gives back every field as it was encoded, the set/unset state of each text included.
//
// Ownership: the delivery-report store owns the nodes (services/dlr_index.h indexes them); a
// node's `taken` is the expanded record of its taker, owned by the store too. No lock inside: the
// store's lock guards every node.
#ifndef KIV_SERVICES_DLR_NODE_H
#define KIV_SERVICES_DLR_NODE_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>
#include <string_view>

#include "services/dlrtype.h"

// The lists a node is on (dlr_node_t.lists).
#define DLR_NODE_ON_TRIM 0x1
#define DLR_NODE_ON_EXPIRES 0x2
#define DLR_NODE_ON_EXPIRED 0x4

typedef struct dlr_node_s {
  struct dlr_node_s *kw_next;  // the next record under the same index keyword
  dlr_t *taken;                // the expanded record while taken (busy); null when idle
  int64_t created, expires, expired;  // the keys it is listed under
  int32_t flags;                      // the record's flags while idle
  uint16_t size;                      // bytes in data
  uint16_t id_len;                    // the id is data[0, id_len)
  uint16_t kw_len;                    // the index keyword follows it; 0: not on the keyword index
  uint8_t lists;                      // DLR_NODE_ON_ bits
  char data[];
} dlr_node_t;

inline std::string_view dlr_node_id(const dlr_node_t *n) {
  return std::string_view(n->data, n->id_len);
}
inline std::string_view dlr_node_keyword(const dlr_node_t *n) {
  return std::string_view(n->data + n->id_len, n->kw_len);
}
// The index keyword of a record: its keyword past the leading '0's (empty: none).
std::string_view dlr_node_index_keyword(const dlr_t *dlr);

// The node image of a record (header, then data) under the index keyword kw, with the listed
// keys and lists of `as` (null: the record's own created and expires, listed nowhere); false when
// it cannot be kept compact (no id, an id or a text over 65,535 bytes, or more than 65,535 bytes
// of data).
bool dlr_node_encode(const dlr_t *dlr, const dlr_node_t *as, std::string_view kw,
                     std::string *out);
// A new node from an image; null when out of memory.
dlr_node_t *dlr_node_from_image(const std::string &image);
// True when the node's data is the image's (the record unchanged since it was encoded).
bool dlr_node_same(const dlr_node_t *n, const std::string &image);
// Rewrite the node's data from the image in place when it fits its block (true); else false and
// the node is unchanged.
bool dlr_node_rewrite(dlr_node_t *n, const std::string &image);
// The heap block the node takes, in malloc chunks.
size_t dlr_node_bytes(const dlr_node_t *n);

// True when decoding the node would give the record's every field as it is now (its flags
// aside): the record is unchanged since it was expanded.
bool dlr_node_matches(const dlr_node_t *n, const dlr_t *dlr);

// Decode the node into d, a record from dlr_create or one decoded before: every field set from
// the node (texts reset keeping their stores, parts and options replaced), flags from the node,
// busy 0.
void dlr_node_decode(const dlr_node_t *n, dlr_t *d);

#endif  // KIV_SERVICES_DLR_NODE_H
