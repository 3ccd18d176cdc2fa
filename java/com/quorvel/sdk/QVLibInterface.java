package com.quorvel.sdk;

import java.util.logging.Level;
import java.util.logging.Logger;

/**
 * The engine's controls and its way back to the application. The native methods configure the
 * engine and send messages; the library calls the four static methods at the end of this class,
 * which hand over to the {@link QVListener} set with {@link #setListener}.
 *
 * <p>The library serialises its native methods: calls from several threads are safe, and a
 * listener may call back in from inside an up-call.
 */
public final class QVLibInterface {
    // Mode bits of libSetMode.
    public static final int MODE_PULSE = 0x1;
    public static final int MODE_PHASE = 0x2;

    // Bits of libSend's flags.
    /**
     * Resend retryInterval 2 ms units after the sound was played (1000: 2 s) until the peer
     * answers, at most count times.
     */
    public static final int SEND_ACK = 0x1;
    /** The message closes the conversation. */
    public static final int SEND_CLOSE = 0x2;
    /** Play the message count times within one sound; takes precedence over SEND_ACK. */
    public static final int SEND_REPEAT = 0x4;

    // Receiver profiles of libSetReceiverProfile.
    /** The exact receivers, exactly as every engine has them. */
    public static final int RECEIVER_EXACT = 0;
    /** The room receivers (the default): the same frames, heard through noise and reflections. */
    public static final int RECEIVER_ROBUST = 1;

    // Codes of QVListener.onReceiveError.
    public static final int ERROR_EXCEEDED_RETRIES = 1;
    public static final int ERROR_ASK_TIMEOUT = 2;
    public static final int ERROR_INVALID_APP_ID = 3;

    private static final Logger LOG = Logger.getLogger(QVLibInterface.class.getName());
    private static volatile QVListener listener;
    private static boolean loaded;

    private QVLibInterface() {}

    /** Loads libQuorvel.so from the library path (on Android, from the application's libraries). */
    public static synchronized void load() {
        if (!loaded) {
            System.loadLibrary("Quorvel");
            loaded = true;
        }
    }

    /** Loads the library from a file; a desktop host or a test names the build it wants. */
    public static synchronized void load(String path) {
        if (!loaded) {
            System.load(path);
            loaded = true;
        }
    }

    /** The receiver of the up-calls; null drops them (and plays nothing). */
    public static void setListener(QVListener l) {
        listener = l;
    }

    public static QVListener getListener() {
        return listener;
    }

    // --- native methods -------------------------------------------------------------------

    /**
     * Call first. Resets the conversation and sets the answer timeout to 5000 units (10 s); value
     * is not used. Every time this class takes is in units of 2 ms of recorded sound (88.2
     * samples), as engines have always counted them; time passes only while {@link
     * QVRecord#setShort} is fed.
     */
    public static native void libInit(int value);

    /** Mode bits: {@link #MODE_PULSE}, {@link #MODE_PHASE}. */
    public static native void libSetMode(int flags);

    /** Answer timeout in 2 ms units: 3000 waits 6 s after the sound was played. */
    public static native void libSetAskTimeout(int units);

    /**
     * Bounds of the phase-mode receiver's length byte, minimum + 8 and maximum + 8: in bytes of an
     * opening message as given to libSend (the frame adds 6, the app id 2). 1 when taken
     * (maximum + 8 at most 240), 0 when refused.
     */
    public static native int libSetExpectedLength(int minimum, int maximum);

    /** Has no effect: the engine always works at 44100 samples per second. */
    public static native void libSetFrequency(int frequency);

    /**
     * Sends the first length bytes of data (length is cut to data.length). flags:
     * {@link #SEND_ACK}, {@link #SEND_CLOSE}, {@link #SEND_REPEAT}.
     */
    public static native void libSend(byte[] data, int length, int flags, int retryInterval, int count);

    /** Ends the conversation in progress, without a word to the peer. */
    public static native void libReset();

    /** Tells the engine that the last sound has been played. */
    public static native void libSoundPlayed();

    /**
     * The application identifier sent with, and checked on, the first message of a conversation.
     * It travels as 16 bits and is read back as a signed number, so only -32768 to 32767 can match
     * on the receiving side: an engine whose id lies outside that range rejects every opening
     * message with {@link #ERROR_INVALID_APP_ID}.
     */
    public static native void libSetAppId(int id);

    /**
     * Chooses the receivers: {@link #RECEIVER_ROBUST} (the default) or {@link #RECEIVER_EXACT}.
     * Both receivers go back to listening; a frame being heard is dropped. Returns 1 when taken,
     * 0 for any other value, which leaves the receivers as they were.
     */
    public static native int libSetReceiverProfile(int profile);

    /** The compact form of a text; null compacts like "". Null when memory runs out. */
    public static native byte[] libCompress(String text);

    /**
     * The text restored from the first length bytes of a compact form (cut to data.length). Null
     * when memory runs out.
     */
    public static native String libUncompress(byte[] data, int length);

    // --- called by the library ----------------------------------------------------------------
    // An exception thrown by the listener is logged here and goes no further, so that the engine
    // goes on with the native method it was in.

    static void ndkOnReceiveData(byte[] data) {
        dispatch("onReceiveData", l -> l.onReceiveData(data));
    }

    static void ndkOnReceiveError(int code, String message) {
        dispatch("onReceiveError", l -> l.onReceiveError(code, message));
    }

    // The library calls these two in place of the two above when this class has them; a
    // listener that is no QVMessageListener gets the plain calls.

    static void ndkOnReceiveMessage(byte[] data, int kind, boolean opensConversation, int mode,
            int firstFrameId, int lastFrameId, int replyToId, int fragmentCount, int conversation,
            int openingFrameId, int appId) {
        dispatch("onReceiveMessage", l -> {
            if (l instanceof QVMessageListener) {
                ((QVMessageListener) l).onReceiveMessage(data, new QVMessageInfo(kind,
                        opensConversation, mode, firstFrameId, lastFrameId, replyToId,
                        fragmentCount, conversation, openingFrameId, appId));
            } else {
                l.onReceiveData(data);
            }
        });
    }

    static void ndkOnReceiveErrorInfo(int code, String message, int conversation,
            int openingFrameId, int mode, int lastSentFrameId, int lastHeardFrameId, int retries,
            int appId) {
        dispatch("onReceiveError", l -> {
            if (l instanceof QVMessageListener) {
                ((QVMessageListener) l).onReceiveError(code, message, new QVErrorInfo(code,
                        conversation, openingFrameId, mode, lastSentFrameId, lastHeardFrameId,
                        retries, appId));
            } else {
                l.onReceiveError(code, message);
            }
        });
    }

    static void setShortAndPlay(short[] samples, int playValue) {
        dispatch("onPlaySound", l -> l.onPlaySound(samples, playValue));
    }

    private interface Call {
        void on(QVListener l);
    }

    private static void dispatch(String what, Call call) {
        QVListener l = listener;
        if (l == null) return;
        try {
            call.on(l);
        } catch (RuntimeException e) {
            LOG.log(Level.WARNING, what + " failed", e);
        }
    }

    static String ndkGetConfFileData() {
        QVListener l = listener;
        if (l == null) return "";
        try {
            String text = l.getConfText();
            return text == null ? "" : text;
        } catch (RuntimeException e) {
            LOG.log(Level.WARNING, "getConfText failed", e);
            return "";
        }
    }
}
