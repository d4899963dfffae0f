/*
 * Keeps TLV records in a key list keyed by type and turns them to and from a flat buffer. Each
 * record is an 8-byte header of little-endian type and length, followed by the value. A box being
 * built takes puts until tlv_box_serialize fixes its buffer. A parsed box holds a copy of its
 * input as that buffer and takes no further puts. Getters work in either state, and values and
 * buffers are zeroed before they are freed.
 */
#include "crypto/zw_tlv_box.h"

#include <sodium.h>

#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>

// The typed putters and getters move sizeof(T) bytes, so these widths are the widths on the wire.
static_assert(sizeof(long) == 8 && sizeof(long long) == 8 && sizeof(float) == 4 && sizeof(double) == 8,
              "the typed records have fixed widths");

namespace {

// This is the release callback of the box's list, so deleting a record or destroying the box wipes
// its value.
void releaseTlv(void* p) {
  auto* t = static_cast<tlv*>(p);
  if (!t) return;
  if (t->value) {
    sodium_memzero(t->value, static_cast<size_t>(t->length));
    std::free(t->value);
  }
  std::free(t);
}

tlv* findTlv(tlv_box* box, int32_t type) {
  if (!box || !box->m_list) return nullptr;
  return static_cast<tlv*>(key_list_get(box->m_list, type));
}

// Assembles the bytes explicitly, so the result is little-endian on any host and needs no
// alignment.
int32_t readLe32(const unsigned char* p) {
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return static_cast<int32_t>(v);
}
void writeLe32(unsigned char* p, int32_t s) {
  auto v = static_cast<uint32_t>(s);
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Stores a number's bytes in little-endian order whatever the host order.
template <class T>
int putNumber(tlv_box* box, int32_t type, T value) {
  // Copying into a byte array and reversing it on big-endian hosts gives little-endian bytes; on
  // little-endian hosts the copy is already in order.
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
  }
  return tlv_box_putobject(box, type, bytes, sizeof(T));
}

template <class T>
int getNumber(tlv_box* box, int32_t type, T* out) {
  tlv* t = findTlv(box, type);
  // A record longer than sizeof(T) is accepted and only its first sizeof(T) bytes are read; a
  // shorter record fails.
  if (!t || !out || t->length < static_cast<int32_t>(sizeof(T))) return -1;
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, t->value, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
  }
  std::memcpy(out, bytes, sizeof(T));
  return 0;
}

}  // namespace

extern "C" {

tlv_box* tlv_box_create(void) {
  auto* box = static_cast<tlv_box*>(std::calloc(1, sizeof(tlv_box)));
  if (!box) return nullptr;
  box->m_list = key_list_create(releaseTlv);
  if (!box->m_list) {
    std::free(box);
    return nullptr;
  }
  return box;
}

tlv_box* tlv_box_parse(const unsigned char* buffer, int32_t buffersize) {
  // A negative size, or a null buffer with bytes to read, fails; an empty buffer yields an empty
  // box.
  if (buffersize < 0 || (buffersize > 0 && !buffer)) return nullptr;
  tlv_box* box = tlv_box_create();
  if (!box) return nullptr;
  const int64_t n = buffersize;
  // For an empty input, one byte is allocated so the buffer is non-null, and that is what closes
  // the box to puts.
  auto* copy = static_cast<unsigned char*>(std::malloc(n > 0 ? static_cast<size_t>(n) : 1));
  if (!copy) {
    tlv_box_destroy(box);
    return nullptr;
  }
  if (n > 0) std::memcpy(copy, buffer, static_cast<size_t>(n));
  int64_t offset = 0;
  while (offset < n) {
    // Fewer than 8 bytes left cannot hold a header, so stray trailing bytes fail the whole parse.
    if (n - offset < 8) goto malformed;
    {
      const int32_t type = readLe32(copy + offset);
      const int64_t length = readLe32(copy + offset + 4);
      // The length is compared with what follows the header: at offset 0 in a 20-byte buffer, a
      // length of 12 fits and 13 fails.
      if (length < 0 || length > n - offset - 8) goto malformed;
      // A repeated type is ignored: the first occurrence wins.
      if (!key_list_find_key(box->m_list, type) &&
          tlv_box_putobject(box, type, copy + offset + 8, static_cast<int32_t>(length)) != 0)
        goto malformed;
      offset += 8 + length;
    }
  }
  // Set after the puts because the puts counted only the records kept; the box reports the size of
  // the input, duplicates included.
  box->m_serialized_buffer = copy;
  box->m_serialized_bytes = buffersize;
  return box;

malformed:
  sodium_memzero(copy, static_cast<size_t>(n));
  std::free(copy);
  tlv_box_destroy(box);
  return nullptr;
}

int tlv_box_destroy(tlv_box* box) {
  if (!box) return 0;
  key_list_destroy(box->m_list);
  if (box->m_serialized_buffer) {
    sodium_memzero(box->m_serialized_buffer, static_cast<size_t>(box->m_serialized_bytes));
    std::free(box->m_serialized_buffer);
  }
  std::free(box);
  return 0;
}

unsigned char* tlv_box_get_buffer(tlv_box* box) { return box ? box->m_serialized_buffer : nullptr; }

int tlv_box_get_size(tlv_box* box) { return box ? box->m_serialized_bytes : 0; }

// Refuses a null box, a serialized box, a negative length, a null value with bytes, and a type
// that is already present, so each type appears once.
int tlv_box_putobject(tlv_box* box, int32_t type, const void* value, int32_t length) {
  if (!box || !box->m_list || box->m_serialized_buffer || length < 0 || (length > 0 && !value)) return -1;
  // Checked in 64 bits so the running total of headers and values never passes INT32_MAX;
  // serialize relies on that total being exact.
  if (int64_t{box->m_serialized_bytes} + 8 + int64_t{length} > INT32_MAX) return -1;
  if (key_list_find_key(box->m_list, type)) return -1;
  auto* t = static_cast<tlv*>(std::calloc(1, sizeof(tlv)));
  if (!t) return -1;
  t->type = type;
  t->length = length;
  // A zero-length record still gets a one-byte allocation, so every record has a non-null value.
  t->value = static_cast<unsigned char*>(std::malloc(length > 0 ? static_cast<size_t>(length) : 1));
  if (!t->value) {
    std::free(t);
    return -1;
  }
  if (length > 0) std::memcpy(t->value, value, static_cast<size_t>(length));
  if (key_list_add(box->m_list, type, t) != 0) {
    releaseTlv(t);
    return -1;
  }
  box->m_serialized_bytes += 8 + length;
  return 0;
}

int tlv_box_put_char(tlv_box* box, int32_t type, char value) { return putNumber(box, type, value); }
int tlv_box_put_short(tlv_box* box, int32_t type, short value) { return putNumber(box, type, value); }
int tlv_box_put_int(tlv_box* box, int32_t type, int value) { return putNumber(box, type, value); }
int tlv_box_put_long(tlv_box* box, int32_t type, long value) { return putNumber(box, type, value); }
int tlv_box_put_longlong(tlv_box* box, int32_t type, long long value) { return putNumber(box, type, value); }
int tlv_box_put_float(tlv_box* box, int32_t type, float value) { return putNumber(box, type, value); }
int tlv_box_put_double(tlv_box* box, int32_t type, double value) { return putNumber(box, type, value); }

int tlv_box_put_string(tlv_box* box, int32_t type, const char* value) {
  if (!value) return -1;
  const size_t len = std::strlen(value);
  if (len >= INT32_MAX) return -1;
  // The terminating NUL is stored, so "abc" becomes a 4-byte record; a len of INT32_MAX or more is
  // refused because len + 1 must fit.
  return tlv_box_putobject(box, type, value, static_cast<int32_t>(len + 1));
}

int tlv_box_put_bytes(tlv_box* box, int32_t type, const unsigned char* value, int32_t length) {
  return tlv_box_putobject(box, type, value, length);
}

int tlv_box_put_object(tlv_box* box, int32_t type, tlv_box* object) {
  // Only a serialized or parsed inner box has a buffer to embed; its bytes are copied.
  if (!object || !object->m_serialized_buffer) return -1;
  return tlv_box_putobject(box, type, object->m_serialized_buffer, object->m_serialized_bytes);
}

int tlv_box_serialize(tlv_box* box) {
  if (!box || !box->m_list || box->m_serialized_buffer) return -1;
  const int32_t size = box->m_serialized_bytes;
  auto* buffer = static_cast<unsigned char*>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
  if (!buffer) return -1;
  int64_t offset = 0;
  // Walks from the head, which is the newest record, so records go out in the reverse order of
  // their puts: putting 1 then 2 writes 2 first.
  for (key_list_node* n = box->m_list->head; n; n = n->next) {
    auto* t = static_cast<tlv*>(n->value);
    writeLe32(buffer + offset, t->type);
    writeLe32(buffer + offset + 4, t->length);
    if (t->length > 0) std::memcpy(buffer + offset + 8, t->value, static_cast<size_t>(t->length));
    offset += 8 + int64_t{t->length};
  }
  // Setting the buffer closes the box: further puts and a second serialize fail.
  box->m_serialized_buffer = buffer;
  return 0;
}

int tlv_box_get_char(tlv_box* box, int32_t type, char* value) { return getNumber(box, type, value); }
int tlv_box_get_short(tlv_box* box, int32_t type, short* value) { return getNumber(box, type, value); }
int tlv_box_get_int(tlv_box* box, int32_t type, int* value) { return getNumber(box, type, value); }
int tlv_box_get_long(tlv_box* box, int32_t type, long* value) { return getNumber(box, type, value); }
int tlv_box_get_longlong(tlv_box* box, int32_t type, long long* value) { return getNumber(box, type, value); }
int tlv_box_get_float(tlv_box* box, int32_t type, float* value) { return getNumber(box, type, value); }
int tlv_box_get_double(tlv_box* box, int32_t type, double* value) { return getNumber(box, type, value); }

int tlv_box_get_bytes(tlv_box* box, int32_t type, unsigned char* value, int* length) {
  tlv* t = findTlv(box, type);
  // *length comes in as the capacity and the record must fit. The whole capacity is zeroed first,
  // so a 3-byte record read into 8 bytes leaves 5 zeros and sets *length to 3.
  if (!t || !value || !length || *length < 0 || t->length > *length) return -1;
  std::memset(value, 0, static_cast<size_t>(*length));
  if (t->length > 0) std::memcpy(value, t->value, static_cast<size_t>(t->length));
  *length = t->length;
  return 0;
}

int tlv_box_get_string(tlv_box* box, int32_t type, char* value, int* length) {
  return tlv_box_get_bytes(box, type, reinterpret_cast<unsigned char*>(value), length);
}

int tlv_box_get_bytes_ptr(tlv_box* box, int32_t type, unsigned char** value, int* length) {
  tlv* t = findTlv(box, type);
  if (!t || !value || !length) return -1;
  *value = t->value;
  *length = t->length;
  return 0;
}

int tlv_box_get_object(tlv_box* box, int32_t type, tlv_box** object) {
  tlv* t = findTlv(box, type);
  if (!t || !object) return -1;
  // The inner box is parsed from a copy; the caller owns it and must destroy it with
  // tlv_box_destroy.
  tlv_box* inner = tlv_box_parse(t->value, t->length);
  if (!inner) return -1;
  *object = inner;
  return 0;
}

}  // extern "C"
