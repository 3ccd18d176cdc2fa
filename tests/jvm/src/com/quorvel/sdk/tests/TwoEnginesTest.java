package com.quorvel.sdk.tests;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.Collection;
import java.util.Collections;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;
import org.junit.runner.RunWith;
import org.junit.runners.Parameterized;
import org.junit.runners.Parameterized.Parameters;

/**
 * Two engines in one JVM, each its own copy of the library in its own class loader: what one
 * plays, the other hears and delivers through ndkOnReceiveData, in both modulations.
 */
@RunWith(Parameterized.class)
public class TwoEnginesTest {
    @Parameters(name = "{0}")
    public static Collection<Object[]> modes() {
        return Arrays.asList(new Object[][] {{"phase mode", 2}, {"pulse mode", 1}});
    }

    private final int mode;
    private Peer a;
    private Peer b;

    public TwoEnginesTest(String name, int mode) {
        this.mode = mode;
    }

    @Before
    public void setUp() throws Exception {
        a = Peer.create(mode);
        b = Peer.create(mode);
    }

    @After
    public void noListenerFailures() {
        assertTrue(a.listenerFailures.toString(), a.listenerFailures.isEmpty());
        assertTrue(b.listenerFailures.toString(), b.listenerFailures.isEmpty());
    }

    // A lock that the answering thread cannot take again would hang here: fail instead.
    @Test(timeout = 20000)
    public void messageIsDeliveredAndAnsweredFromInsideTheHandler() {
        a.setAppId(0x1234);
        b.setAppId(0x1234);
        // B answers on the recording thread, inside ndkOnReceiveData: the library's lock must let
        // that thread in again.
        b.answer = m -> ("re: " + new String(m, StandardCharsets.UTF_8)).getBytes(StandardCharsets.UTF_8);

        a.send("hello", 0);
        assertTrue("B hears A", b.hear(a.lastSound().samples, () -> !b.delivered.isEmpty()));
        assertEquals(Collections.singletonList("hello"), b.deliveredTexts());
        assertTrue("B's answer was played", b.awaitSounds(1));
        assertEquals(1, b.sounds.size());

        assertTrue("A hears B", a.hear(b.lastSound().samples, () -> !a.delivered.isEmpty()));
        assertEquals(Collections.singletonList("re: hello"), a.deliveredTexts());
        assertTrue(a.errors.toString(), a.errors.isEmpty());
        assertTrue(b.errors.toString(), b.errors.isEmpty());
    }

    @Test
    public void mismatchedAppIdIsReportedThroughNdkOnReceiveError() {
        a.setAppId(1);
        b.setAppId(2);
        a.send("for someone else", 0);
        assertTrue(b.hear(a.lastSound().samples, () -> !b.errors.isEmpty()));
        assertEquals(1, b.errors.size());
        assertEquals(3, b.errors.get(0).code);
        assertEquals("Invalid appId", b.errors.get(0).message);
        assertTrue(b.delivered.isEmpty());
        assertTrue("no answer", b.sounds.isEmpty());
    }
}
