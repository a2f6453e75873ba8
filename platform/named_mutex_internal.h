/*
 * named_mutex_internal.h - test hooks of the named mutexes (tests only).
 */
#ifndef MERVANE_PLATFORM_NAMED_MUTEX_INTERNAL_H
#define MERVANE_PLATFORM_NAMED_MUTEX_INTERNAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the hash that picks an object's file (NULL restores it), so that
 * tests can make different names share one group of files. */
void MvSetMutexNameHashForTests(uint64_t (*hash)(const char* name));
/* Makes a forked child forget the objects its parent had open, so that its
 * opens go to the files as a separate program's would. */
void MvForgetMutexMappingsForTests(void);

#ifdef __cplusplus
}
#endif

#endif
