/*
 * postkit_masks.h - the one matcher of the host, domain and address mask
 * lists that the receiver and the delivery agent keep in properties.
 *
 * Who includes it: any service or tool (plain C). A mask list is either an
 * inline comma list of masks, or "@" followed by the path of a text file
 * whose lines hold such lists ("#" after optional blanks starts a comment
 * line; empty lines are skipped; lines are read whole). A file that cannot be
 * read matches nothing; so does a NULL or empty list.
 *
 * Masks use "*" for any run of characters and match without regard to case
 * (Basekit's MatchWildcard). The first mask that matches decides; a mask
 * written with a leading "!" is negative (it decides "no match") where
 * negation is honoured.
 *
 * Threads: any; no state. Errors: none are reported; a list that cannot be
 * read is a list that matches nothing.
 */
#ifndef MERVANE_POSTKIT_MASKS_H
#define MERVANE_POSTKIT_MASKS_H

#include "mervane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Host masks: only domain-name characters and "*" count (others inside a
 * mask are left out; at most 256). Each mask is tried on hostName when it is
 * not empty, then on address when given. "!" is honoured. */
BOOL MatchHostMaskList(const char* hostName, const char* address, const char* maskList);

/* The delivery agent's domain masks: MatchHostMaskList without an address. */
BOOL MatchMaskList(const char* domain, const char* maskList);

/* Address masks ("local@domain", "*" allowed in both parts; a mask without
 * "@" is matched against the whole address). With honourNegation FALSE an
 * entry beginning with "!" is an ordinary mask that no address matches. */
BOOL MatchAddressMaskList(const char* address, const char* maskList, BOOL honourNegation);

#ifdef __cplusplus
}
#endif

#endif
