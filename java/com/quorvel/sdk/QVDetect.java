package com.quorvel.sdk;

/** Kept for hosts that call it. */
public final class QVDetect {
    private QVDetect() {}

    /** Does nothing. */
    public static native void detect();
}
