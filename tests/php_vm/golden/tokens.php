<?php
// The result tokens of the golden files, shared by the generators (see
// gen_conversions.php for the token forms). Included, never run by itself.

function tok($v): string {
    if ($v === null) return 'N';
    if ($v === true) return 'T';
    if ($v === false) return 'F';
    if (is_int($v)) return 'i' . (string)$v;
    if (is_float($v)) return 'd' . var_export($v, true);
    if (is_string($v)) {
        $out = 's"';
        for ($i = 0; $i < strlen($v); $i++) {
            $c = ord($v[$i]);
            $out .= ($c < 0x21 || $c > 0x7e || $c === 0x22 || $c === 0x5c) ? sprintf('\\x%02x', $c) : $v[$i];
        }
        return $out . '"';
    }
    if (is_array($v)) {
        $out = 'a' . count($v);
        foreach ($v as $k => $e) $out .= ' ' . tok($k) . ' ' . tok($e);
        return $out;
    }
    if (is_object($v)) {
        $props = get_object_vars($v);
        $out = 'o' . substr(tok(get_class($v)), 1) . count($props);
        foreach ($props as $k => $e) $out .= ' ' . tok((string)$k) . ' ' . tok($e);
        return $out;
    }
    return '?';
}
