#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The category that carries each report to and from the device: "out <written> <64 bytes in hex>" after a
// write, "in <read> [<bytes in hex>]" after a read, with hidapi's return value.
constexpr const char ReportTraceCategory[] = "qpix.device.report";

// A command report as people read it: the command's name and its fields.
QString describeCommandReport(const QByteArray &report);
// A status report from the device as people read it.
QString describeAnswerReport(const QByteArray &report);

// What --verbose shows of one message: one line per line of text, none for a message without any, and one
// decoded line per device report.
QStringList traceLines(const QString &category, const QString &message);

// Sends every message of the program through traceLines to standard error. On a terminal each line first
// clears the progress line it would otherwise run into.
void installTraceHandler(bool terminal);
