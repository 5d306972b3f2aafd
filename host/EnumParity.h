/*
 * Gives the parity modes fixed numbers, from None to Space.
 */
#pragma once

enum class EnumParity { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };
