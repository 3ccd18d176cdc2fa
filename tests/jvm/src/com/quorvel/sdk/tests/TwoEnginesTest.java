package com.quorvel.sdk.tests;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collection;
import java.util.Collections;
import java.util.List;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;
import org.junit.runner.RunWith;
import org.junit.runners.Parameterized;
import org.junit.runners.Parameterized.Parameters;

/**
 * Two engines in one JVM, each its own copy of the library in its own class loader: what one
 * plays, the other hears and delivers through ndkOnReceiveData, in both modulations and on both
 * receiver profiles.
 */
@RunWith(Parameterized.class)
public class TwoEnginesTest {
    @Parameters(name = "{0}, {2}")
    public static Collection<Object[]> cases() {
        List<Object[]> out = new ArrayList<>();
        for (Object[] mode : new Object[][] {{"phase mode", 2}, {"pulse mode", 1}}) {
            for (Object[] profile : Peer.bothProfiles()) {
                out.add(new Object[] {mode[0], mode[1], profile[0], profile[1]});
            }
        }
        return out;
    }

    private final int mode;
    private final int profile;
    private Peer a;
    private Peer b;

    public TwoEnginesTest(String modeName, int mode, String profileName, int profile) {
        this.mode = mode;
        this.profile = profile;
    }

    @Before
    public void setUp() throws Exception {
        a = Peer.create(mode, profile);
        b = Peer.create(mode, profile);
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
