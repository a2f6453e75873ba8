/*
 * announce.h - the management server announced on the local network: a
 * DNS-SD service of type _mervane._tcp on the server's port, published
 * through the Avahi daemon (never an mDNS packet of our own), so that the
 * console's server browse finds this machine.
 *
 * Best effort: the start never waits for the daemon and never fails; with
 * no daemon nothing is announced, and a daemon that comes (back) later gets
 * the announcement then. The announcement has its own thread, ended by
 * StopAnnouncement (the daemon withdraws it when we disconnect).
 *
 * Who calls it: InitService and TermService, on the service's control thread.
 */
#ifndef MERVANE_POSTWARDEN_ANNOUNCE_H
#define MERVANE_POSTWARDEN_ANNOUNCE_H

#include "helmhub.h"

namespace postwarden {

void StartAnnouncement(ServerHandle* server);
void StopAnnouncement();

} // namespace postwarden

#endif
