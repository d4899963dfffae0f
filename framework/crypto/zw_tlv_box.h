#pragma once
// The type-length-value container of the pairing handshake bodies. Wire form:
// records one after another, each a little-endian signed 32-bit type, a
// little-endian signed 32-bit length and the value; no header or padding.
// Records come out in the reverse order of insertion; each type occurs once
// (on parsing, the first occurrence wins). A box that holds a buffer (it was
// serialised or parsed) takes no more records. Lengths are checked in 64-bit
// arithmetic, so a hostile length can neither wrap nor read past the input.
// Every function reports by its result (0 / -1, or null); nothing is logged.
// C linkage.
#include <cstdint>

#include "crypto/zw_key_list.h"

extern "C" {

typedef struct tlv {
  int32_t type;
  int32_t length;
  unsigned char* value;
} tlv;

typedef struct tlv_box {
  key_list* m_list;
  unsigned char* m_serialized_buffer;
  int32_t m_serialized_bytes;
} tlv_box;

tlv_box* tlv_box_create(void);
// A box holding the records of the input; null when it is malformed.
tlv_box* tlv_box_parse(const unsigned char* buffer, int32_t buffersize);
int tlv_box_destroy(tlv_box* box);

unsigned char* tlv_box_get_buffer(tlv_box* box);
int tlv_box_get_size(tlv_box* box);

int tlv_box_putobject(tlv_box* box, int32_t type, const void* value, int32_t length);
int tlv_box_put_char(tlv_box* box, int32_t type, char value);
int tlv_box_put_short(tlv_box* box, int32_t type, short value);
int tlv_box_put_int(tlv_box* box, int32_t type, int value);
int tlv_box_put_long(tlv_box* box, int32_t type, long value);
int tlv_box_put_longlong(tlv_box* box, int32_t type, long long value);
int tlv_box_put_float(tlv_box* box, int32_t type, float value);
int tlv_box_put_double(tlv_box* box, int32_t type, double value);
int tlv_box_put_string(tlv_box* box, int32_t type, const char* value);
int tlv_box_put_bytes(tlv_box* box, int32_t type, const unsigned char* value, int32_t length);
// The inner box must be serialised first.
int tlv_box_put_object(tlv_box* box, int32_t type, tlv_box* object);
int tlv_box_serialize(tlv_box* box);

int tlv_box_get_char(tlv_box* box, int32_t type, char* value);
int tlv_box_get_short(tlv_box* box, int32_t type, short* value);
int tlv_box_get_int(tlv_box* box, int32_t type, int* value);
int tlv_box_get_long(tlv_box* box, int32_t type, long* value);
int tlv_box_get_longlong(tlv_box* box, int32_t type, long long* value);
int tlv_box_get_float(tlv_box* box, int32_t type, float* value);
int tlv_box_get_double(tlv_box* box, int32_t type, double* value);
// Copies the value into value[0..*length); the capacity *length must hold it.
// The whole capacity is zero-filled first; *length becomes the value's length.
int tlv_box_get_string(tlv_box* box, int32_t type, char* value, int* length);
int tlv_box_get_bytes(tlv_box* box, int32_t type, unsigned char* value, int* length);
// Points at the value inside the box (valid while the box lives).
int tlv_box_get_bytes_ptr(tlv_box* box, int32_t type, unsigned char** value, int* length);
// Parses the value into a new box the caller destroys.
int tlv_box_get_object(tlv_box* box, int32_t type, tlv_box** object);

}  // extern "C"
