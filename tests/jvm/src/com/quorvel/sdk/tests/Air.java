package com.quorvel.sdk.tests;

import java.util.function.BooleanSupplier;

/**
 * The air between two phones: each plays its sounds back to back, block by block, and hears its
 * own loudspeaker 12 dB below the other's; the end of every sound is reported through
 * libSoundPlayed as a phone does.
 */
final class Air {
    static final double SELF = 0.25; // -12 dB

    private final Peer[] peers;
    private final int[] next = new int[2]; // index of the next sound to play
    private final short[][] playing = new short[2][];
    private final int[] position = new int[2];

    Air(Peer a, Peer b) {
        peers = new Peer[] {a, b};
    }

    /** Runs block by block until done holds, for at most seconds of recorded time. */
    boolean runUntil(BooleanSupplier done, int seconds) {
        for (int block = 0; block * Peer.BLOCK < seconds * 44100; block++) {
            if (done.getAsBoolean()) return true;
            step();
        }
        return done.getAsBoolean();
    }

    private void step() {
        short[][] played = new short[2][Peer.BLOCK];
        boolean[] ended = new boolean[2];
        for (int i = 0; i < 2; i++) {
            for (int at = 0; at < Peer.BLOCK; ) {
                if (playing[i] == null) {
                    if (next[i] >= peers[i].sounds.size()) break;
                    playing[i] = peers[i].sounds.get(next[i]++).samples;
                    position[i] = 0;
                }
                int n = Math.min(Peer.BLOCK - at, playing[i].length - position[i]);
                System.arraycopy(playing[i], position[i], played[i], at, n);
                at += n;
                position[i] += n;
                if (position[i] == playing[i].length) {
                    playing[i] = null;
                    ended[i] = true;
                }
            }
        }
        for (int i = 0; i < 2; i++) {
            short[] mic = new short[Peer.BLOCK];
            for (int k = 0; k < Peer.BLOCK; k++) {
                double x = played[1 - i][k] + SELF * played[i][k];
                mic[k] = (short) Math.max(-32768, Math.min(32767, Math.round(x)));
            }
            peers[i].feed(mic, Peer.BLOCK);
        }
        for (int i = 0; i < 2; i++) {
            if (ended[i]) peers[i].soundPlayed();
        }
    }
}
