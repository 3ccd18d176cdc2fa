package com.quorvel.sdk.tests;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.util.ArrayList;
import java.util.Collection;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.Test;
import org.junit.runner.RunWith;
import org.junit.runners.Parameterized;
import org.junit.runners.Parameterized.Parameters;

/**
 * One engine used from two threads at once, as an application does: its UI thread sends with
 * libSend while its recording thread feeds setShort. Every message either way must arrive intact, on
 * both receiver profiles.
 */
@RunWith(Parameterized.class)
public class ConcurrencyTest {
    @Parameters(name = "{0}")
    public static Collection<Object[]> profiles() {
        return Peer.bothProfiles();
    }

    private final int profile;

    public ConcurrencyTest(String name, int profile) {
        this.profile = profile;
    }

    private static final int PHASE = 2;
    private static final int MESSAGES = 20;
    private static final int MAX_SENDS = 300;
    private static final int HEARD = 20;

    @Test
    public void sendingWhileReceivingCorruptsNothing() throws Exception {
        Peer a = Peer.create(PHASE, profile);
        Peer b = Peer.create(PHASE, profile);
        Peer c = Peer.create(PHASE, profile);

        // B's messages, each closing its conversation so that A takes the next one as new.
        List<short[]> fromB = new ArrayList<>();
        List<String> expectedAtA = new ArrayList<>();
        for (int i = 0; i < HEARD; i++) {
            String m = "from b, number " + i;
            b.send(m, 0x2);
            fromB.add(b.lastSound().samples);
            expectedAtA.add(m);
        }

        // A sends all the time the recording lasts, each message closing its conversation, so
        // that between two calls A is always free to take B's next message.
        List<String> messages = new ArrayList<>();
        for (int i = 0; i < MESSAGES; i++) messages.add("from a, number " + i + " " + "x".repeat(i));
        List<String> expectedAtC = new ArrayList<>();
        CountDownLatch start = new CountDownLatch(1);
        AtomicBoolean recording = new AtomicBoolean(true);
        AtomicReference<Throwable> failure = new AtomicReference<>();
        Thread ui = new Thread(() -> {
            try {
                start.await();
                for (int i = 0; recording.get() && i < MAX_SENDS; i++) {
                    String m = messages.get(i % MESSAGES);
                    a.send(m, 0x2);
                    expectedAtC.add(m);
                }
            } catch (Throwable t) {
                failure.set(t);
            }
        });
        Thread recorder = new Thread(() -> {
            try {
                start.await();
                for (short[] sound : fromB) {
                    a.feedAll(sound);
                    a.feedSilence(8 * Peer.BLOCK);
                }
            } catch (Throwable t) {
                failure.set(t);
            } finally {
                recording.set(false);
            }
        });
        ui.start();
        recorder.start();
        start.countDown();
        ui.join(20000);
        recorder.join(20000);
        assertEquals(null, failure.get());
        a.feedSilence(8 * Peer.BLOCK); // whatever backlog is left

        assertEquals(expectedAtA, a.deliveredTexts());
        assertEquals(expectedAtC.size(), a.sounds.size());
        for (Peer.Sound s : new ArrayList<>(a.sounds)) {
            int before = c.delivered.size();
            assertTrue("C hears A's sound " + before, c.hear(s.samples, () -> c.delivered.size() > before));
        }
        assertEquals(expectedAtC, c.deliveredTexts());
        assertTrue(a.errors.toString(), a.errors.isEmpty());
    }
}
