#pragma once
// A small keyed list (signed 32-bit keys, owned pointer values) under the TLV
// box. New nodes go in at the head; lookups walk from the head, which is fine
// for the handful of records a handshake body holds. C linkage.
#include <cstdint>

extern "C" {

typedef void (*key_list_release_fn)(void* value);

typedef struct key_list_node {
  int32_t key;
  void* value;
  struct key_list_node* prev;
  struct key_list_node* next;
} key_list_node;

typedef struct key_list {
  int32_t count;
  key_list_node* head;
  key_list_release_fn release;
} key_list;

// A new empty list whose values are released with `release` (may be null).
key_list* key_list_create(key_list_release_fn release);
// Releases every value, frees the nodes and the list; 0.
int key_list_destroy(key_list* list);
// The number of nodes (0 for no list).
int key_list_count(key_list* list);
// Fills keys[] from head to tail and returns their number; -1 when capacity < count.
int key_list_keyset(key_list* list, int32_t* keys, int capacity);
// 1 when the key is present, 0 when not.
int key_list_find_key(key_list* list, int32_t key);
// Links a new node in at the head; -1 when the key is present or memory runs out.
int key_list_add(key_list* list, int32_t key, void* value);
// The value stored under the key; null when the key is missing.
void* key_list_get(key_list* list, int32_t key);
// Replaces the value (the old one stays the caller's); -1 when missing.
int key_list_edit(key_list* list, int32_t key, void* value);
// Unlinks the node and releases its value; -1 when missing.
int key_list_delete(key_list* list, int32_t key);

}  // extern "C"
