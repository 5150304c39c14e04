#pragma once
// libQVTablet: the writing pad. Loaded by name; QVOpen and QVClose take the deployment's
// identification text (GUID form) and return 0 on success. The pad reports its buttons by
// posting the registered window message "HanvonLumora_2017" with the button's code.
#include <cstdint>

extern "C" {
int32_t QVOpen(const char* id);
int32_t QVClose(const char* id);
}
