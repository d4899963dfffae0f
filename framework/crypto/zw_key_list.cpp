/*
 * Implements the keyed list as a doubly linked chain of calloc'd nodes, with the newest entry at
 * the head. Every lookup goes through findNode, and add refuses a key that is already present.
 * delete and destroy pass each value to the list's release callback before freeing its node.
 */
#include "crypto/zw_key_list.h"

#include <cstdlib>

namespace {
key_list_node* findNode(key_list* list, int32_t key) {
  if (!list) return nullptr;
  for (key_list_node* n = list->head; n; n = n->next)
    if (n->key == key) return n;
  return nullptr;
}
}  // namespace

extern "C" {

key_list* key_list_create(key_list_release_fn release) {
  auto* list = static_cast<key_list*>(std::calloc(1, sizeof(key_list)));
  if (list) list->release = release;
  return list;
}

int key_list_destroy(key_list* list) {
  if (!list) return 0;
  key_list_node* n = list->head;
  while (n) {
    key_list_node* next = n->next;
    // Values are released one by one from head to tail; with a null release, the values stay with
    // the caller.
    if (list->release) list->release(n->value);
    std::free(n);
    n = next;
  }
  std::free(list);
  return 0;
}

int key_list_count(key_list* list) { return list ? list->count : 0; }

int key_list_keyset(key_list* list, int32_t* keys, int capacity) {
  if (!list) return -1;
  // An empty list needs no buffer: with count 0, null keys and capacity 0 return 0.
  if (capacity < list->count || (list->count > 0 && !keys)) return -1;
  int i = 0;
  for (key_list_node* n = list->head; n; n = n->next) keys[i++] = n->key;
  return i;
}

int key_list_find_key(key_list* list, int32_t key) { return findNode(list, key) ? 1 : 0; }

int key_list_add(key_list* list, int32_t key, void* value) {
  if (!list || findNode(list, key)) return -1;
  auto* node = static_cast<key_list_node*>(std::calloc(1, sizeof(key_list_node)));
  if (!node) return -1;
  node->key = key;
  node->value = value;
  // calloc left prev null, so only the old head needs its back link set.
  node->next = list->head;
  if (list->head) list->head->prev = node;
  list->head = node;
  ++list->count;
  return 0;
}

void* key_list_get(key_list* list, int32_t key) {
  key_list_node* n = findNode(list, key);
  return n ? n->value : nullptr;
}

int key_list_edit(key_list* list, int32_t key, void* value) {
  key_list_node* n = findNode(list, key);
  if (!n) return -1;
  n->value = value;
  return 0;
}

int key_list_delete(key_list* list, int32_t key) {
  key_list_node* n = findNode(list, key);
  if (!n) return -1;
  // A node without prev is the head, so the head pointer moves instead.
  if (n->prev) n->prev->next = n->next;
  else list->head = n->next;
  if (n->next) n->next->prev = n->prev;
  if (list->release) list->release(n->value);
  std::free(n);
  --list->count;
  return 0;
}

}  // extern "C"
