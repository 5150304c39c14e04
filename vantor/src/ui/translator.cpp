/*
 * Reads an XML language pack into one hash and answers Qt's translation lookups from it.
 * InstallLanguagePack loads the file first and registers the translator only on success. LoadXml
 * collects into local variables and replaces the members at the very end, so a failed load leaves
 * an earlier table in place.
 */
#include "translator.h"

#include <QCoreApplication>
#include <QFile>
#include <QXmlStreamReader>

bool LangTranslator::LoadXml(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  QXmlStreamReader xml(&file);
  QHash<QString, QString> table;
  QString language, context, source, translation;
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement()) {
      auto n = xml.name();
      if (n == QLatin1String("language"))
        language = xml.attributes().value("name").toString();
      else if (n == QLatin1String("context"))
        context = xml.attributes().value("name").toString();
      else if (n == QLatin1String("source"))
        source = xml.readElementText();
      else if (n == QLatin1String("translation"))
        translation = xml.readElementText();
    } else if (xml.isEndElement() && xml.name() == QLatin1String("message")) {
      // The separator 0x1f keeps context "ab" with source "c" apart from "a" with "bc". A repeated
      // pair keeps the later translation.
      table.insert(context + QChar(0x1f) + source, translation);
      source.clear();
      translation.clear();
    }
  }
  // A document that parses but names no language is refused too.
  if (xml.hasError() || language.isEmpty()) return false;
  language_ = language;
  table_ = std::move(table);
  return true;
}

QString LangTranslator::translate(const char* context, const char* sourceText, const char*,
                                  int) const {
  auto it = table_.find(QString::fromUtf8(context) + QChar(0x1f) + QString::fromUtf8(sourceText));
  // A null string makes Qt ask the next translator and finally use the source text.
  return it == table_.end() ? QString() : it.value();
}

LangTranslator* InstallLanguagePack(const QString& path) {
  auto* t = new LangTranslator;
  if (!t->LoadXml(path)) {
    delete t;
    return nullptr;
  }
  // The application object becomes the owner, so callers must not delete the result.
  t->setParent(QCoreApplication::instance());
  QCoreApplication::installTranslator(t);
  return t;
}
