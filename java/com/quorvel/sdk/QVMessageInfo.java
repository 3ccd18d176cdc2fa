package com.quorvel.sdk;

/**
 * What a received message is within its conversation, handed to a {@link QVMessageListener} with
 * the message. Frame identifiers are 11-bit numbers from 1 to 2040; 0 means none.
 */
public final class QVMessageInfo {
    /** The message opened the conversation: it carried the sender's application identifier. */
    public static final int KIND_OPENING = 0;
    /** A later message of the conversation, which goes on after it. */
    public static final int KIND_REPLY = 1;
    /** The sender ended the conversation with this message (it may also have opened it). */
    public static final int KIND_CLOSING = 2;

    /** {@link #KIND_OPENING}, {@link #KIND_REPLY} or {@link #KIND_CLOSING}. */
    public final int kind;
    /** The first message of its conversation: every opening one, and a closing one that opened it. */
    public final boolean opensConversation;
    /** The mode its last frame came on: {@link QVLibInterface#MODE_PULSE} or MODE_PHASE. */
    public final int mode;
    /** Identifier of its first frame and of its last (the same for a message of one frame). */
    public final int firstFrameId;
    public final int lastFrameId;
    /** The frame of this engine that it answers; 0 when it opens the conversation. */
    public final int replyToId;
    /** Frames it came in: 1, or the number of fragments of a longer message. */
    public final int fragmentCount;
    /** This engine numbers its conversations 1, 2, 3 ... as they start, whoever opens them. */
    public final int conversation;
    /** Identifier of the frame that opened the conversation; both engines see the same one. */
    public final int openingFrameId;
    /** The application identifier an opening message carried (signed 16-bit); 0 otherwise. */
    public final int appId;

    QVMessageInfo(int kind, boolean opensConversation, int mode, int firstFrameId, int lastFrameId,
            int replyToId, int fragmentCount, int conversation, int openingFrameId, int appId) {
        this.kind = kind;
        this.opensConversation = opensConversation;
        this.mode = mode;
        this.firstFrameId = firstFrameId;
        this.lastFrameId = lastFrameId;
        this.replyToId = replyToId;
        this.fragmentCount = fragmentCount;
        this.conversation = conversation;
        this.openingFrameId = openingFrameId;
        this.appId = appId;
    }

    @Override
    public String toString() {
        String[] kinds = {"opening", "reply", "closing"};
        return (kind >= 0 && kind < kinds.length ? kinds[kind] : "kind " + kind)
                + " message of conversation " + conversation + " in " + fragmentCount
                + " frame(s) " + firstFrameId + ".." + lastFrameId + ", mode " + mode;
    }
}
