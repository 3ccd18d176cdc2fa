package com.quorvel.sdk;

/**
 * What the application gives the engine: the four things the library asks of its host. Every
 * method is called on the thread that is inside the library at that moment: received messages and
 * errors, and the sounds of retransmissions and replies, on the recording thread (inside
 * {@link QVRecord#setShort}); the sound of a message sent by {@link QVLibInterface#libSend} on the
 * sender's thread. A method may call the native methods again (for example answer a message with
 * libSend from inside {@link #onReceiveData}).
 */
public interface QVListener {
    /** One received message, without its application identifier. */
    void onReceiveData(byte[] data);

    /**
     * A failure of the conversation: {@link QVLibInterface#ERROR_EXCEEDED_RETRIES} "Exceeded
     * retries (n)", {@link QVLibInterface#ERROR_ASK_TIMEOUT} "Ask Timeout" or
     * {@link QVLibInterface#ERROR_INVALID_APP_ID} "Invalid appId". The conversation has been reset.
     */
    void onReceiveError(int code, String message);

    /**
     * A sound to play: mono signed 16-bit samples at 44100 per second. The array belongs to the
     * listener. When it has been played, call {@link QVLibInterface#libSoundPlayed}. playValue is
     * the leading integer of the configuration text (60 when there is none), passed through.
     */
    void onPlaySound(short[] samples, int playValue);

    /** The configuration text, read at every transmission; null or "" when there is none. */
    String getConfText();
}
