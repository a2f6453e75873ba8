/* The public header compiles as plain C, and its records keep their layouts. */
#include <stddef.h>

#include "basekit.h"

_Static_assert(sizeof(Md5Context) == 88, "Md5Context: 4 + 2 words and 64 bytes");
_Static_assert(sizeof(HmacMd5Context) == 2 * sizeof(Md5Context), "inner then outer");
_Static_assert(sizeof(HmacMd5KeyState) == 32, "the 32-byte stored secret");
_Static_assert(sizeof(VS_FIXEDFILEINFO) == 52, "13 words");
_Static_assert(sizeof(FILETIME) == 8, "two words");
_Static_assert(offsetof(StringListNode, Text) == sizeof(void*), "text right behind Next");
_Static_assert(BK_SCRAMBLED_PASSWORD_SIZE(64) == 142, "a 64-character password's sealed form");
