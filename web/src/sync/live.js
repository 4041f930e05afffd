// The live socket of a signed-in engine: it tells the page when the log has
// grown, and when this device has been cut off (account deleted, device
// unlinked). It changes no sync state itself; the callbacks decide.
//
// One loop at a time: connect, and when the socket closes wait and connect
// again, 1 s at first and doubling up to 30 s; any text frame resets the wait
// to 1 s. A connection error that means the account is gone or this device
// was unlinked ends the loop with that reason. A socket that has not opened
// 10 s after it was asked for is closed and counts as a failed attempt.
//
// The page hears of the connection too: onConnection(connected, failures)
// after every opening (connected, 0 failures) and every failed attempt or
// closing (the attempts failed in a row since it was last connected).

import { offReasonOf } from './api.js';

export const liveFirstDelayMs = 1000;
export const liveMaxDelayMs = 30000;
export const liveOpenTimeoutMs = 10000;

/** Methods attached to SyncEngine.prototype (see accounts.js). */
export const liveMethods = {
  /**
   * Starts the loop unless there is no socket opener or a loop is already
   * running (connected, connecting or waiting to reconnect).
   * onEntries(): a new log entry beyond lastSeq exists; onOff(reason): the loop
   * ended because the account was "deleted" or this device "unlinked".
   */
  startLive(onEntries, onOff, onConnection) {
    if (!this.api?.connect || this.liveRunning) return;
    this.liveRunning = true;
    this.liveStop = false;
    this.liveDelay = liveFirstDelayMs;
    this.liveFailures = 0;
    this.liveRound = (this.liveRound ?? 0) + 1;
    this.liveOnEntries = onEntries ?? (() => {});
    this.liveOnOff = onOff ?? (() => {});
    this.liveOnConnection = onConnection ?? (() => {});
    this.liveConnect(this.liveRound);
  },

  /** Ends the loop: no reconnection, the socket closed and forgotten. */
  stopLive() {
    this.liveStop = true;
    this.liveRunning = false;
    this.liveRound = (this.liveRound ?? 0) + 1;
    if (this.liveTimer) clearTimeout(this.liveTimer);
    this.liveTimer = null;
    if (this.liveOpenTimer) clearTimeout(this.liveOpenTimer);
    this.liveOpenTimer = null;
    const sock = this.live;
    this.live = null;
    if (sock) {
      try {
        sock.close();
      } catch {
        // already closed
      }
    }
  },

  /** Whether a callback of round `round` still belongs to the running loop. */
  liveCurrent(round) {
    return this.liveRunning && !this.liveStop && this.liveRound === round;
  },

  async liveConnect(round) {
    this.liveTimer = null;
    let url;
    try {
      url = await this.api.socketUrl('/live', true);
    } catch (e) {
      this.liveFailed(round, e);
      return;
    }
    if (!this.liveCurrent(round)) return;
    let closed = false;
    let opened = false;
    let sock = null;
    const stopWaiting = () => {
      if (this.liveOpenTimer) clearTimeout(this.liveOpenTimer);
      this.liveOpenTimer = null;
    };
    const handlers = {
      open: () => {
        opened = true;
        stopWaiting();
        if (!this.liveCurrent(round) || closed) return;
        this.liveFailures = 0;
        this.liveOnConnection?.(true, 0);
      },
      message: (text) => {
        if (this.liveCurrent(round)) this.liveFrame(text);
      },
      close: () => {
        closed = true;
        stopWaiting();
        if (sock && this.live === sock) this.live = null;
        // A socket the service refused may mean it no longer knows this
        // device or its account, which a refused socket cannot say: the next
        // attempt signs in anew, and the service's answer to that tells.
        if (!opened) this.api.token = '';
        if (this.liveCurrent(round)) {
          this.liveFailures = (this.liveFailures ?? 0) + 1;
          this.liveOnConnection?.(false, this.liveFailures);
          this.liveRetry(round);
        }
      },
    };
    try {
      sock = this.api.connect(url, handlers);
    } catch (e) {
      if (!closed) this.liveFailed(round, e);
      return;
    }
    if (!this.liveCurrent(round)) {
      // stopped (or restarted) while this socket was being opened
      if (!closed) sock?.close?.();
      return;
    }
    if (closed) return;
    this.live = sock;
    // A connection the service takes but never completes counts as failed.
    stopWaiting();
    this.liveOpenTimer = setTimeout(() => {
      this.liveOpenTimer = null;
      if (this.live === sock) sock.close?.();
    }, liveOpenTimeoutMs);
  },

  liveFrame(text) {
    this.liveDelay = liveFirstDelayMs;
    let frame;
    try {
      frame = JSON.parse(text);
    } catch {
      return;
    }
    if (!frame || typeof frame !== 'object') return;
    if (frame.gone || frame.unlinked) {
      const reason = frame.gone ? 'deleted' : 'unlinked';
      const onOff = this.liveOnOff;
      this.stopLive();
      onOff?.(reason);
      return;
    }
    if (typeof frame.seq === 'number' && frame.seq > (this.state?.lastSeq ?? 0)) this.liveOnEntries?.();
  },

  liveFailed(round, error) {
    if (!this.liveCurrent(round)) return;
    const reason = offReasonOf(error);
    if (reason) {
      const onOff = this.liveOnOff;
      this.stopLive();
      onOff?.(reason);
      return;
    }
    this.liveFailures = (this.liveFailures ?? 0) + 1;
    this.liveOnConnection?.(false, this.liveFailures);
    this.liveRetry(round);
  },

  liveRetry(round) {
    if (this.liveTimer) return;
    const wait = this.liveDelay;
    this.liveDelay = Math.min(wait * 2, liveMaxDelayMs);
    this.liveTimer = setTimeout(() => {
      this.liveTimer = null;
      if (this.liveCurrent(round)) this.liveConnect(round);
    }, wait);
  },
};
