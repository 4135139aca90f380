// Destination failure back-off: final delivery outcomes counted per destination address, so that
// an address that keeps failing is paused for a while.
#ifndef KIV_SERVICES_FAILURE_H
#define KIV_SERVICES_FAILURE_H

// Record a final outcome for a destination (delivered or not); nothing when the back-off is off
// or the destination is empty.
void failure_update(const char *destination, int len, int delivered);

#endif  // KIV_SERVICES_FAILURE_H
