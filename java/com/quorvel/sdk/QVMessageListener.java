package com.quorvel.sdk;

/**
 * A listener that also wants to know what each message is: implement this instead of
 * {@link QVListener} and override either method. Each one, by default, hands over to the plain
 * method of QVListener, which the library then no longer calls for that message or error itself.
 * A listener that implements only QVListener gets every message and error as before.
 */
public interface QVMessageListener extends QVListener {
    /** One received message, without its application identifier, and what it is. */
    default void onReceiveMessage(byte[] data, QVMessageInfo info) {
        onReceiveData(data);
    }

    /** A failure of the conversation described by info; it has been reset. */
    default void onReceiveError(int code, String message, QVErrorInfo info) {
        onReceiveError(code, message);
    }
}
