/*
 * service_hooks.h - what each service program supplies to the framework that
 * is compiled into it: its names and its counter tables.
 *
 * Who includes it: the framework's sources, and each service program, which
 * defines every name below exactly once (the framework's own test program
 * defines them in tests/service_hooks_test.cpp). The texts are constant and
 * may be read from any thread.
 */
#ifndef MERVANE_FRAMEWORK_SERVICE_HOOKS_H
#define MERVANE_FRAMEWORK_SERVICE_HOOKS_H

/* The short service name ("Intakegate"): the section of the service's
 * properties, its logging-record name and its counter block prefix. */
const char* GetServiceName(void);
/* The name shown to people ("Mervane SMTP Receiver"). */
const char* GetServiceDisplayName(void);

/* NULL-ended lists of the same length: the performance object's name (the
 * service name) and then one name per counter in block order; the object's
 * help text (the display name) and then one help text per counter. */
extern const char* const CounterNameTable[];
extern const char* const CounterHelpTable[];

#endif
