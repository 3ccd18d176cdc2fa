package com.quorvel.sdk;

/** The way in for recorded sound. */
public final class QVRecord {
    private QVRecord() {}

    /**
     * Hands the engine the first count samples of a recorded block (mono signed 16-bit, 44100 per
     * second; count is cut to samples.length). Received messages, errors and the sounds of replies
     * reach the listener from inside this call, on the calling thread.
     */
    public static native void setShort(short[] samples, int count);
}
