// Byte-keyed trie: storing, lookup, walks and compaction.
#include "base/tree.h"

#include <stdint.h>
#include <stdlib.h>

namespace {

// Stores values under byte strings in a tree with one level per key byte. A node's two pbufs,
// children and values, share one floor, so byte b has slot b - floor_ix in both. The last byte of
// a key selects a value and the bytes before it select children: with "a" and "ab" stored, the
// root has a value and a child at the same slot. Storing uses make_slot, which may lower the
// floor, while lookup and removal use slot_of and create nothing. Emptied nodes stay in place
// until trim_node drops them.
constexpr int kTrimInterval = 100;

// The walk's state, shared by the recursive helpers.
struct tree_foreach_arg_t {
  pbuf_func_foreach_t func;  // called with each value
  pbuf_func_find_t func_find;  // predicate of an extraction
  void *arg;
  const void *find_arg;
  pbuf_t *result;  // extracted values
};

void free_child(void *child) { tree_free(static_cast<tree_t *>(child)); }

void node_init(tree_t *node, tree_func_free_t func_free) {
  node->floor_ix = -1;
  node->trimcounter = 0;
  pbuf_init(&node->children, 4, 0, free_child);
  pbuf_init(&node->values, 4, 0, func_free);
  node->func_free = func_free;
}

// The slot of byte b in node, -1 when b lies below the floor (or the node is empty).
int slot_of(const tree_t *node, int b) {
  // Only the lower bound is tested, so the slot may lie beyond the current end of either pbuf.
  if (node->floor_ix < 0 || b < node->floor_ix) return -1;
  return b - node->floor_ix;
}

// Lower the floor so that byte b has a slot; returns the slot.
int make_slot(tree_t *node, int b) {
  // Floors are multiples of 16, which leaves room for nearby lower bytes. In an empty node byte 65
  // gives floor 64 and slot 1; adding byte 50 then gives floor 48 and shift 16, so byte 50 has
  // slot 2 and byte 65 belongs at slot 17.
  int low = b & ~15;
  if (node->floor_ix < 0) {
    node->floor_ix = low;
  } else if (low < node->floor_ix) {
    int shift = node->floor_ix - low;
    // Both pbufs must move along with the floor they share, or entries already stored would answer
    // to the wrong bytes.
    if (pbuf_size(&node->children) > 0) pbuf_move(&node->children, shift);
    if (pbuf_size(&node->values) > 0) pbuf_move(&node->values, shift);
    node->floor_ix = low;
  }
  return b - node->floor_ix;
}

// The node that holds the value slot of the key's last byte, or null when the path is absent.
tree_t *find_last_node(const tree_t *tree, const unsigned char *key, uint32_t len) {
  const tree_t *node = tree;
  // Written as i + 1 < len so that a length of 0 cannot wrap. A one-byte key skips the loop and
  // yields tree itself.
  for (uint32_t i = 0; i + 1 < len; i++) {
    int slot = slot_of(node, key[i]);
    if (slot < 0) return nullptr;
    node = static_cast<const tree_t *>(pbuf_getat(&node->children, slot));
    if (!node) return nullptr;
  }
  return const_cast<tree_t *>(node);
}

const unsigned char *key_bytes(const vbuf_t *key) {
  return reinterpret_cast<const unsigned char *>(key->ptr);
}

// Drop child subtrees that hold no value. Returns true when node itself holds nothing.
bool trim_node(tree_t *node) {
  bool empty = true;
  for (int i = 0; i < pbuf_size(&node->children); i++) {
    tree_t *child = static_cast<tree_t *>(pbuf_getat(&node->children, i));
    if (!child) continue;
    if (trim_node(child))
      pbuf_clearat(&node->children, i);
    else
      empty = false;
  }
  for (int i = 0; empty && i < pbuf_size(&node->values); i++)
    if (pbuf_getat(&node->values, i)) empty = false;
  return empty;
}

void count_removal(tree_t *node) {
  // A new node starts at 0, so its first call brings the counter to -1 and trims at once. After
  // that the counter restarts at 100, and the next 99 calls only count down before the hundredth
  // trims again.
  if (--node->trimcounter > 0) return;
  trim_node(node);
  node->trimcounter = kTrimInterval;
}

// Remove the value under key and count the removal at the root. Returns 1 when one was removed.
int remove_key(tree_t *tree, const vbuf_t *key) {
  uint32_t len = vbuf_length(key);
  if (len == 0) return 0;
  int removed = 0;
  tree_t *node = find_last_node(tree, key_bytes(key), len);
  if (node) {
    int slot = slot_of(node, key_bytes(key)[len - 1]);
    if (slot >= 0) removed = pbuf_clearat(&node->values, slot);
  }
  count_removal(tree);
  return removed;
}

void foreach_node(const tree_t *node, tree_foreach_arg_t *state) {
  // Children come before the node's own values, so the value of "ab" is visited before that of
  // "a".
  for (int i = 0; i < pbuf_size(&node->children); i++) {
    const tree_t *child = static_cast<const tree_t *>(pbuf_getat(&node->children, i));
    if (child) foreach_node(child, state);
  }
  for (int i = 0; i < pbuf_size(&node->values); i++) {
    void *value = pbuf_getat(&node->values, i);
    if (value) state->func(value, state->arg);
  }
}

int removebyfunc_node(tree_t *node, tree_foreach_arg_t *state) {
  int removed = 0;
  for (int i = 0; i < pbuf_size(&node->values); i++) {
    void *value = pbuf_getat(&node->values, i);
    if (value && state->func_find(value, state->find_arg)) removed += pbuf_clearat(&node->values, i);
  }
  for (int i = 0; i < pbuf_size(&node->children); i++) {
    tree_t *child = static_cast<tree_t *>(pbuf_getat(&node->children, i));
    if (child) removed += removebyfunc_node(child, state);
  }
  // Each visited node advances its own counter, whether or not anything matched. Trimming can drop
  // child nodes, so it waits until the loop over them is done.
  count_removal(node);
  return removed;
}

void extract_node(tree_t *node, tree_foreach_arg_t *state) {
  for (int i = 0; i < pbuf_size(&node->children); i++) {
    tree_t *child = static_cast<tree_t *>(pbuf_getat(&node->children, i));
    if (child) extract_node(child, state);
  }
  for (int i = 0; i < pbuf_size(&node->values); i++) {
    void *value = pbuf_getat(&node->values, i);
    if (!value || !state->func_find(value, state->find_arg)) continue;
    // Created at the first match, so the caller gets null rather than an empty pbuf when nothing
    // matched.
    if (!state->result) state->result = pbuf_create(4, 0, PBUF_NOFREE);
    pbuf_append(state->result, value);
    pbuf_clearat(&node->values, i);
  }
}

void count_one(void *, void *arg) { ++*static_cast<int *>(arg); }

}  // namespace

tree_t *tree_create(tree_func_free_t func_free) {
  tree_t *tree = static_cast<tree_t *>(malloc(sizeof(tree_t)));
  if (!tree) return nullptr;
  node_init(tree, func_free);
  return tree;
}

void tree_free(tree_t *tree) {
  if (!tree) return;
  pbuf_destroy(&tree->children);
  pbuf_destroy(&tree->values);
  free(tree);
}

void tree_free_ptr(tree_t **treep) {
  if (!treep) return;
  tree_free(*treep);
  *treep = nullptr;
}

void tree_clear(tree_t *tree) {
  if (!tree) return;
  pbuf_clear(&tree->children);
  pbuf_clear(&tree->values);
  tree->floor_ix = -1;
}

int tree_setvalue(tree_t *tree, const vbuf_t *key, void *value) {
  uint32_t len = vbuf_length(key);
  if (!tree || len == 0) return 0;
  // An empty slot reads as null, so a stored null could not be told from a missing key; it is
  // handled as a removal instead.
  if (!value) {
    remove_key(tree, key);
    return 0;
  }
  const unsigned char *bytes = key_bytes(key);
  tree_t *node = tree;
  for (uint32_t i = 0; i + 1 < len; i++) {
    int slot = make_slot(node, bytes[i]);
    tree_t *child = static_cast<tree_t *>(pbuf_getat(&node->children, slot));
    if (!child) {
      child = tree_create(tree->func_free);
      pbuf_putat(&node->children, slot, child);
    }
    node = child;
  }
  pbuf_putat(&node->values, make_slot(node, bytes[len - 1]), value);
  return 0;
}

void *tree_getvalue(const tree_t *tree, const vbuf_t *key) {
  uint32_t len = vbuf_length(key);
  if (!tree || len == 0) return nullptr;
  const tree_t *node = find_last_node(tree, key_bytes(key), len);
  if (!node) return nullptr;
  int slot = slot_of(node, key_bytes(key)[len - 1]);
  return slot < 0 ? nullptr : pbuf_getat(&node->values, slot);
}

int tree_remove(tree_t *tree, const vbuf_t *key, int *count) {
  int removed = tree ? remove_key(tree, key) : 0;
  // The outcome is reported through count alone; the return value is 0 in every case.
  if (count) *count = removed;
  return 0;
}

int tree_removebyfunc(tree_t *tree, pbuf_func_find_t func, const void *arg) {
  if (!tree || !func) return 0;
  tree_foreach_arg_t state{nullptr, func, nullptr, arg, nullptr};
  return removebyfunc_node(tree, &state);
}

pbuf_t *tree_extractbyfunc(tree_t *tree, pbuf_func_find_t func, const void *arg) {
  if (!tree || !func) return nullptr;
  tree_foreach_arg_t state{nullptr, func, nullptr, arg, nullptr};
  extract_node(tree, &state);
  return state.result;
}

void tree_foreach(const tree_t *tree, pbuf_func_foreach_t func, void *arg) {
  if (!tree || !func) return;
  tree_foreach_arg_t state{func, nullptr, arg, nullptr, nullptr};
  foreach_node(tree, &state);
}

// Walks the whole tree at each call, as no total is kept; a null tree leaves the count at 0.
int tree_count(const tree_t *tree) {
  int count = 0;
  tree_foreach(tree, count_one, &count);
  return count;
}

// Returns 1 when no value is left, a null tree included. The root stays allocated, and its
// trimcounter is not reset.
int tree_trim(tree_t *tree) {
  if (!tree) return 1;
  return trim_node(tree) ? 1 : 0;
}
