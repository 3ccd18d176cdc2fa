package com.quorvel.sdk.tests;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;

import org.junit.Before;
import org.junit.Test;

/** The text compaction codec through libCompress and libUncompress. */
public class CodecTest {
    private Peer p;

    @Before
    public void setUp() throws Exception {
        p = Peer.create(2);
    }

    private static byte[] bytes(int... values) {
        byte[] b = new byte[values.length];
        for (int i = 0; i < values.length; i++) b[i] = (byte) values[i];
        return b;
    }

    private String roundTrip(String text) {
        byte[] compact = p.compress(text);
        return p.uncompress(compact, compact.length);
    }

    @Test
    public void compactFormReachesJavaByteForByte() {
        assertArrayEquals(bytes(0x1B, 0x09, 0x05, 0x01, 0x23, 0x45, 0x67, 0x89), p.compress("0123456789"));
        assertArrayEquals(bytes(0x31, 0x32, 0x33), p.compress("123"));
        assertArrayEquals(new byte[0], p.compress(""));
        assertEquals("", p.uncompress(new byte[0], 0));
    }

    @Test
    public void textsComeBack() {
        StringBuilder longRun = new StringBuilder("key ");
        for (int i = 0; i < 3000; i++) longRun.append("0123456789ABCDEF".charAt(i * 7 % 16));
        String[] texts = {
            "plain text, no digits",
            "id 1A2B3C4D5E6F7A8B end",
            "\u00e9t\u00e9 \u20ac 12 \ud83d\ude00 and a \u0000 inside",
            longRun.toString(),
        };
        for (String t : texts) assertEquals(t, roundTrip(t));
        // Letters of a packed run come back in upper case.
        assertEquals("id 1A2B3C4D5E6F7A8B end", roundTrip("id 1a2b3c4d5e6f7a8b end"));
    }

    @Test
    public void lengthIsCutToTheArray() {
        byte[] compact = p.compress("0123456789 and more");
        String whole = p.uncompress(compact, compact.length);
        assertEquals("0123456789 and more", whole);
        assertEquals(whole, p.uncompress(compact, compact.length + 100));
        assertEquals(whole, p.uncompress(compact, Integer.MAX_VALUE));
        assertEquals("", p.uncompress(compact, -1));
        assertEquals("", p.uncompress(null, 10));
        assertEquals("0123456789", p.uncompress(compact, 8));
    }

    @Test
    public void bytesThatAreNoTextBecomeReplacementCharacters() {
        assertEquals("\ufffd", p.uncompress(bytes(0xC3), 1));
        assertEquals("a\ufffdz", p.uncompress(bytes('a', 0x80, 'z'), 3));
        assertEquals("\ud83d\ude00", p.uncompress(bytes(0xF0, 0x9F, 0x98, 0x80), 4));
    }
}
