package com.quorvel.sdk;

/**
 * The conversation that an error ended, handed to a {@link QVMessageListener} with the error. The
 * identifiers are those that stood just before the conversation was reset.
 */
public final class QVErrorInfo {
    /** {@link QVLibInterface#ERROR_EXCEEDED_RETRIES}, ERROR_ASK_TIMEOUT or ERROR_INVALID_APP_ID. */
    public final int code;
    /** As {@link QVMessageInfo#conversation}; 0 when none had started. */
    public final int conversation;
    /** As {@link QVMessageInfo#openingFrameId}. */
    public final int openingFrameId;
    /** The mode the conversation travelled on. */
    public final int mode;
    /** Identifier of this engine's last frame and of the peer's last frame taken; 0: none yet. */
    public final int lastSentFrameId;
    public final int lastHeardFrameId;
    /** ERROR_EXCEEDED_RETRIES: the retransmissions made, the limit that ran out; 0 otherwise. */
    public final int retries;
    /** ERROR_INVALID_APP_ID: the application identifier the opening message carried. */
    public final int appId;

    QVErrorInfo(int code, int conversation, int openingFrameId, int mode, int lastSentFrameId,
            int lastHeardFrameId, int retries, int appId) {
        this.code = code;
        this.conversation = conversation;
        this.openingFrameId = openingFrameId;
        this.mode = mode;
        this.lastSentFrameId = lastSentFrameId;
        this.lastHeardFrameId = lastHeardFrameId;
        this.retries = retries;
        this.appId = appId;
    }

    @Override
    public String toString() {
        return "error " + code + " ending conversation " + conversation;
    }
}
