#pragma once
// Opening a phone's emergency-download port and waiting until the phone answers, before the
// emergency download sequence talks to it. All times are tick-count milliseconds.

class DownloadPosition;

// Opens the port of the position's COM number, pausing 500 x i ms after a failed attempt i,
// and reports "Opening COM<n>Success" or "Opening COM<n>Failed" in black.
bool OpenDownloadPort(DownloadPosition& position, int attempts);

// The plain wait: drains what the phone sends for up to 4,000 ms (reopening the port before
// every read), then probes with the hand-framed DMSS version request for up to 10,000 ms
// until a reply that counts arrives. Leaves the port open on success.
bool WaitPortReady(DownloadPosition& position);

// The Sahara wait: up to five reads of the phone's Hello (port opened before each), then up to
// 10,000 ms to send the Hello response. "Can not read from phone." in the log when no Hello
// came.
bool SaharaWaitPortReady(DownloadPosition& position);
