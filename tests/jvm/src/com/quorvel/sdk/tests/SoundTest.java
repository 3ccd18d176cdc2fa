package com.quorvel.sdk.tests;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/**
 * One engine driven through its native methods: what libSend plays through setShortAndPlay, how
 * its flags are taken, the errors that reach ndkOnReceiveError, and the calls that change nothing.
 * Phase mode throughout: its sound depends on the frame only, so equal frames give equal samples.
 */
public class SoundTest {
    private static final int PHASE = 2;
    // A delay of ms milliseconds is ms * 88.2 recorded samples.
    private static final int SAMPLES_PER_SECOND_OF_DELAY = 88200;

    private Peer a;

    @Before
    public void setUp() throws Exception {
        a = Peer.create(PHASE);
    }

    @After
    public void noListenerFailures() {
        assertTrue(a.listenerFailures.toString(), a.listenerFailures.isEmpty());
    }

    @Test
    public void sendPlaysTheMessageThroughSetShortAndPlay() {
        a.send("hello", 0);
        assertEquals(1, a.sounds.size());
        assertTrue(a.lastSound().samples.length > 1000);
        assertEquals("default play value", 60, a.lastSound().playValue);

        a.reset();
        a.confText = "75 from the configuration text";
        a.send("hello", 0);
        assertEquals(2, a.sounds.size());
        assertEquals(75, a.lastSound().playValue);
        assertTrue(a.errors.isEmpty());
    }

    private Peer.Sound soundOf(int flags, int interval, int count) {
        a.reset();
        byte[] m = "flags".getBytes();
        a.send(m, m.length, flags, interval, count);
        return a.lastSound();
    }

    @Test
    public void flagsChooseOnePlayingRepetitionOrRetransmission() {
        int once = soundOf(0, 0, 0).samples.length;
        // 0x4 repeats the frame count times within one sound, with or without 0x1.
        int repeated = soundOf(0x4, 500, 3).samples.length;
        assertTrue(repeated > 2 * once);
        assertEquals(repeated, soundOf(0x5, 500, 3).samples.length);
        assertEquals(once, soundOf(0x4, 500, 1).samples.length);
        // Without 0x1 the interval is not passed: nothing is sent again.
        a.soundPlayed();
        a.feedSilence(SAMPLES_PER_SECOND_OF_DELAY);
        assertEquals(4, a.sounds.size());
        // 0x2 only closes; other bits are ignored.
        assertEquals(once, soundOf(0x2, 500, 3).samples.length);
        assertEquals(once, soundOf(0x8, 500, 3).samples.length);
        assertTrue(a.errors.isEmpty());
    }

    @Test
    public void ackFlagRetransmitsEveryIntervalThenReportsExceededRetries() {
        Peer.Sound first = soundOf(0x1, 500, 3);
        for (int retry = 1; retry <= 3; retry++) {
            a.soundPlayed();
            a.feedSilence(SAMPLES_PER_SECOND_OF_DELAY / 2 - Peer.BLOCK); // just short of 500 ms
            assertEquals("before retransmission " + retry, retry, a.sounds.size());
            // The timer fires in the first block that starts after its deadline.
            a.feedSilence(3 * Peer.BLOCK);
            assertEquals("retransmission " + retry, retry + 1, a.sounds.size());
            assertArrayEquals(first.samples, a.lastSound().samples);
        }
        a.soundPlayed();
        a.feedSilence(SAMPLES_PER_SECOND_OF_DELAY / 2 + 2 * Peer.BLOCK);
        assertEquals(1, a.errors.size());
        assertEquals(1, a.errors.get(0).code);
        assertEquals("Exceeded retries (3)", a.errors.get(0).message);
        assertEquals(4, a.sounds.size());
    }

    /** Checks that the answer timeout is 5000 ms: an error at 5.1 s of delay, none at 4.9 s. */
    private void assertAskTimeoutAfter5000ms(String what) {
        int errorsBefore = a.errors.size();
        a.feedSilence(SAMPLES_PER_SECOND_OF_DELAY * 49 / 10);
        assertEquals(what + ": too early", errorsBefore, a.errors.size());
        a.feedSilence(SAMPLES_PER_SECOND_OF_DELAY * 2 / 10);
        assertEquals(what, errorsBefore + 1, a.errors.size());
        Peer.Failure f = a.errors.get(errorsBefore);
        assertEquals(2, f.code);
        assertEquals("Ask Timeout", f.message);
    }

    @Test
    public void libInitSetsTheTimeoutTo5000msWhateverItsArgument() {
        for (int value : new int[] {0, 1, 100, -1, 60000}) {
            a.setAskTimeout(100);
            a.init(value);
            a.send("x", 0);
            assertAskTimeoutAfter5000ms("libInit(" + value + ")");
        }
    }

    @Test
    public void closingSendArmsNoTimeout() {
        a.send("x", 0x2);
        a.feedSilence(SAMPLES_PER_SECOND_OF_DELAY * 6);
        assertTrue(a.errors.toString(), a.errors.isEmpty());
    }

    @Test
    public void setFrequencyAndDetectChangeNothing() {
        int once = soundOf(0, 0, 0).samples.length;
        a.setFrequency(19000);
        a.detect();
        a.setFrequency(0);
        assertAskTimeoutAfter5000ms("after libSetFrequency and detect");
        assertEquals(once, soundOf(0, 0, 0).samples.length);
    }

    @Test
    public void receiverProfileAnswersTakenOrRefused() {
        assertEquals(1, a.setReceiverProfile(Peer.EXACT));
        assertEquals(1, a.setReceiverProfile(Peer.ROBUST));
        for (int refused : new int[] {2, -1, Integer.MAX_VALUE}) {
            assertEquals(0, a.setReceiverProfile(refused));
        }
    }

    @Test
    public void expectedLengthAnswersTakenOrRefused() {
        assertEquals(1, a.setExpectedLength(1, 100));
        assertEquals(1, a.setExpectedLength(1, 232));
        assertEquals(0, a.setExpectedLength(1, 233));
        assertEquals(0, a.setExpectedLength(-8, 10));
    }
}
