#pragma once
// The report scrambler: a keyed columnar transposition of the usage reports'
// query text. It only rearranges bytes and hides nothing from anyone who knows
// the column order. Exported with C linkage under these names.
#ifdef __cplusplus
extern "C" {
#endif

// 0 on success with a malloc'ed zero-terminated result stored through out
// (release with free); -1 on failure with out unchanged.
int cylindricalDisplacementEncrypt(const char* text, const char* columnOrder, char** out);
int cylindricalDisplacementDecrypt(const char* text, const char* columnOrder, char** out);

#ifdef __cplusplus
}
#endif
