package com.quorvel.sdk.tests;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.util.Arrays;
import java.util.Collection;
import org.junit.Test;
import org.junit.runner.RunWith;
import org.junit.runners.Parameterized;
import org.junit.runners.Parameterized.Parameters;

/**
 * Two engines in one JVM exchange a 600-byte and a 4000-byte message, fragment by fragment, in
 * each mode; each phone hears its own loudspeaker 12 dB below the other's, and reports the end of
 * every sound through libSoundPlayed as a phone does.
 */
@RunWith(Parameterized.class)
public class LongMessagesTest {
    @Parameters(name = "{0}")
    public static Collection<Object[]> modes() {
        return Arrays.asList(new Object[][] {{"phase mode", 2}, {"pulse mode", 1}});
    }

    private final int mode;

    public LongMessagesTest(String name, int mode) {
        this.mode = mode;
    }

    private static byte[] message(int n, int seed) {
        byte[] m = new byte[n];
        for (int i = 0; i < n; i++) m[i] = (byte) ('a' + (i * 7 + seed) % 26);
        return m;
    }

    @Test(timeout = 100000)
    public void sixHundredAndFourThousandBytesGoBothWays() throws Exception {
        Peer a = Peer.create(mode);
        Peer b = Peer.create(mode);
        Air air = new Air(a, b);
        byte[] first = message(600, 1);
        byte[] second = message(4000, 2);

        a.send(first, first.length, 0, 0, 0);
        assertTrue("B gets 600 bytes", air.runUntil(() -> !b.delivered.isEmpty(), 60));
        assertArrayEquals(first, b.delivered.get(0));

        b.send(second, second.length, 0x2, 0, 0); // and closes the conversation
        assertTrue("A gets 4000 bytes", air.runUntil(() -> !a.delivered.isEmpty(), 200));
        assertArrayEquals(second, a.delivered.get(0));
        air.runUntil(() -> false, 3);

        assertEquals(1, a.delivered.size());
        assertEquals(1, b.delivered.size());
        assertTrue(a.errors.toString(), a.errors.isEmpty());
        assertTrue(b.errors.toString(), b.errors.isEmpty());
    }
}
