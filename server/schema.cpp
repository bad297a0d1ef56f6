// The database schema: the scripts of every table, index and function, and
// their creation or upgrade when a process connects.
#include "server/schema.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include <iterator>

#include "server/database.h"

namespace dbconst {

// Marks where a year goes in a yearly table's name, in its index names and in its comment texts.
// withYear and the yearly steps replace every occurrence with the year's decimal digits, so a
// template keeps working whatever number of times it holds the marker.
const QString yearPlaceholder = QStringLiteral("%YEAR%");

// The fixed tables that runSteps creates when they are absent, in this order. Each name needs a
// script in sqlCreateTablesList whose CREATE TABLE names it in double quotes; findScript looks it
// up by that text. A name without a script is silently skipped, yet upToDate still counts it, so
// the check would then run on every connection.
const QStringList tablesList = {
    QStringLiteral("UserTable"), QStringLiteral("SessionTable"), QStringLiteral("AbonentTable"),
    QStringLiteral("CompanyTable"), QStringLiteral("ModelTable"), QStringLiteral("ManufTable"),
    QStringLiteral("AddressTable"), QStringLiteral("ObjectTable"), QStringLiteral("DeviceTable"),
    QStringLiteral("ConcTable"), QStringLiteral("TaskTable"), QStringLiteral("LicAccountTable"),
    QStringLiteral("InstallTable"), QStringLiteral("PoverkaTable"), QStringLiteral("ResCompanyTable"),
    QStringLiteral("LicResCompanyTable"), QStringLiteral("TmpDevTable"), QStringLiteral("AppeuiTable"),
};

// Each statement ends in ";" and none holds a ";" inside, since scripts are
// split at ";" and run statement by statement.
const QStringList sqlCreateTablesList = {
    QString::fromUtf8(R"SQL(CREATE TABLE IF NOT EXISTS "UserTable" ("Id" BIGSERIAL PRIMARY KEY, "Login" character varying(40) NOT NULL, "PasHash" character varying(35) NOT NULL, "Mail" character varying(50) DEFAULT ''::character varying, "Phone" character varying(15) DEFAULT ''::character varying, "Status" smallint DEFAULT 0 NOT NULL, "UserType" smallint DEFAULT 0 NOT NULL, "DateReg" timestamp without time zone DEFAULT statement_timestamp() NOT NULL, "CompanyId" bigint, "Note" character varying(200) DEFAULT ''::character varying);
CREATE INDEX IF NOT EXISTS "UserTable_UserType_idx" ON "UserTable" ("UserType");
CREATE INDEX IF NOT EXISTS "UserTable_CompanyId_idx" ON "UserTable" ("CompanyId");
COMMENT ON TABLE "UserTable" IS 'Пользователи';
COMMENT ON COLUMN "UserTable"."Id" IS 'идентификатор';
COMMENT ON COLUMN "UserTable"."Login" IS 'логин';
COMMENT ON COLUMN "UserTable"."PasHash" IS 'хэш пароля';
COMMENT ON COLUMN "UserTable"."Mail" IS 'почта';
COMMENT ON COLUMN "UserTable"."Phone" IS 'телефон';
COMMENT ON COLUMN "UserTable"."Status" IS 'статус';
COMMENT ON COLUMN "UserTable"."UserType" IS 'тип';
COMMENT ON COLUMN "UserTable"."DateReg" IS 'дата регистрации';
COMMENT ON COLUMN "UserTable"."CompanyId" IS 'ид компании';
COMMENT ON COLUMN "UserTable"."Note" IS 'информация';
INSERT INTO "UserTable" ("Login", "PasHash", "Status", "UserType") VALUES ('admin', md5('korvu'), 1, 2);
)SQL"),

    QString::fromUtf8(R"SQL(CREATE TABLE IF NOT EXISTS "SessionTable" ("UserId" bigint PRIMARY KEY, "SessionId" bigint NOT NULL, "DateStart" timestamp without time zone NOT NULL, "DateUpd" timestamp without time zone NOT NULL, "Addr" character varying(50));
COMMENT ON TABLE "SessionTable" IS 'Сессии пользователей';
COMMENT ON COLUMN "SessionTable"."UserId" IS 'ид пользователя';
COMMENT ON COLUMN "SessionTable"."SessionId" IS 'ид сессии';
COMMENT ON COLUMN "SessionTable"."DateStart" IS 'дата входа';
COMMENT ON COLUMN "SessionTable"."DateUpd" IS 'дата обновления';
COMMENT ON COLUMN "SessionTable"."Addr" IS 'адрес';
)SQL"),

    QString::fromUtf8(R"SQL(CREATE TABLE IF NOT EXISTS "AbonentTable" ("Id" BIGSERIAL PRIMARY KEY, "Name" character varying(100) NOT NULL, "Login" character varying(40), "PasHash" character varying(35) NOT NULL, "Mail" character varying(40), "Phone" character varying(15), "Status" smallint DEFAULT 0 NOT NULL, "JsonData" json NOT NULL DEFAULT '{}'::json);
CREATE INDEX IF NOT EXISTS "AbonentTable_Mail_idx" ON "AbonentTable" ("Mail");
CREATE INDEX IF NOT EXISTS "AbonentTable_Login_idx" ON "AbonentTable" ("Login");
COMMENT ON TABLE "AbonentTable" IS 'Абоненты';
COMMENT ON COLUMN "AbonentTable"."Id" IS 'идентификатор';
COMMENT ON COLUMN "AbonentTable"."Name" IS 'имя';
COMMENT ON COLUMN "AbonentTable"."Login" IS 'логин';
COMMENT ON COLUMN "AbonentTable"."PasHash" IS 'хэш пароля';
COMMENT ON COLUMN "AbonentTable"."Mail" IS 'почта';
COMMENT ON COLUMN "AbonentTable"."Phone" IS 'телефон';
COMMENT ON COLUMN "AbonentTable"."Status" IS 'статус';
COMMENT ON COLUMN "AbonentTable"."JsonData" IS 'данные';
)SQL"),

    QString::fromUtf8(R"SQL(CREATE TABLE IF NOT EXISTS "CompanyTable" ("Id" BIGSERIAL PRIMARY KEY, "Name" character varying(60) NOT NULL, "Address" character varying(100) DEFAULT ''::character varying, "Mail" character varying(40) DEFAULT ''::character varying, "Phone" character varying(20) DEFAULT ''::character varying, "Note" character varying(200) DEFAULT ''::character varying, "JsonData" json NOT NULL DEFAULT '{}'::json);
COMMENT ON TABLE "CompanyTable" IS 'Компании';
COMMENT ON COLUMN "CompanyTable"."Id" IS 'идентификатор';
COMMENT ON COLUMN "CompanyTable"."Name" IS 'название';
COMMENT ON COLUMN "CompanyTable"."Address" IS 'адрес';
COMMENT ON COLUMN "CompanyTable"."Mail" IS 'почта';
COMMENT ON COLUMN "CompanyTable"."Phone" IS 'телефон';
COMMENT ON COLUMN "CompanyTable"."Note" IS 'информация';
COMMENT ON COLUMN "CompanyTable"."JsonData" IS 'данные';
)SQL"),

    QString::fromUtf8(R"SQL(CREATE TABLE IF NOT EXISTS "ManufTable" ("Id" SERIAL PRIMARY KEY, "Name" character varying(50) NOT NULL, "Note" character varying(200) DEFAULT ''::character varying);
COMMENT ON TABLE "ManufTable" IS 'Производители ПУ';
COMMENT ON COLUMN "ManufTable"."Id" IS 'идентификатор';
COMMENT ON COLUMN "ManufTable"."Name" IS 'название';
COMMENT ON COLUMN "ManufTable"."Note" IS 'информация';
)SQL"),

    QString::fromUtf8(R"SQL(CREATE TABLE IF NOT EXISTS "ModelTable" ("Id" SERIAL PRIMARY KEY, "Name" character varying(50) NOT NULL, "ManufId" integer NOT NULL, "ResCode" smallint DEFAULT 0 NOT NULL, "PovInterval" smallint DEFAULT 0 NOT NULL, "Photo" character varying(40) DEFAULT ''::character varying, "Note" character varying(200) DEFAULT ''::character varying, "JsonData" json NOT NULL DEFAULT '{}'::json);
CREATE INDEX IF NOT EXISTS "ModelTable_ManufId_idx" ON "ModelTable" ("ManufId");
CREATE INDEX IF NOT EXISTS "ModelTable_ResCode_idx" ON "ModelTable" ("ResCode");
COMMENT ON TABLE "ModelTable" IS 'Модели ПУ';
COMMENT ON COLUMN "ModelTable"."Id" IS 'идентификатор';
COMMENT ON COLUMN "ModelTable"."Name" IS 'название';
COMMENT ON COLUMN "ModelTable"."ManufId" IS 'ид производителя';
COMMENT ON COLUMN "ModelTable"."ResCode" IS 'код ресурса';
COMMENT ON COLUMN "ModelTable"."PovInterval" IS 'межповерочный интервал';
COMMENT ON COLUMN "ModelTable"."Photo" IS 'фото';
COMMENT ON COLUMN "ModelTable"."Note" IS 'информация';
COMMENT ON COLUMN "ModelTable"."JsonData" IS 'данные';
)SQL"),

    QString::fromUtf8(R"SQL(CREATE TABLE IF NOT EXISTS "AddressTable" ("Id" BIGSERIAL PRIMARY KEY, "Name" character varying(100) NOT NULL, "PostIndex" character varying(10) DEFAULT ''::character varying, "CompanyId" bigint, "CoordLat" character varying(20) DEFAULT ''::character varying, "CoordLong" character varying(20) DEFAULT ''::character varying, "TimeShift" integer NOT NULL DEFAULT 0, "Note" character varying(200) DEFAULT ''::character varying, "JsonData" json NOT NULL DEFAULT '{}'::json);
CREATE INDEX IF NOT EXISTS "AddressTable_CompanyId_idx" ON "AddressTable" ("CompanyId");
COMMENT ON TABLE "AddressTable" IS 'Адреса домов';
COMMENT ON COLUMN "AddressTable"."Id" IS 'идентификатор';
COMMENT ON COLUMN "AddressTable"."Name" IS 'название';
COMMENT ON COLUMN "AddressTable"."PostIndex" IS 'индекс';
COMMENT ON COLUMN "AddressTable"."CompanyId" IS 'ид компании';
COMMENT ON COLUMN "AddressTable"."CoordLat" IS 'широта';
COMMENT ON COLUMN "AddressTable"."CoordLong" IS 'долгота';
COMMENT ON COLUMN "AddressTable"."TimeShift" IS 'сдвиг минут относительно UTC';
COMMENT ON COLUMN "AddressTable"."Note" IS 'информация';
COMMENT ON COLUMN "AddressTable"."JsonData" IS 'данные';
)SQL"),

    QString::fromUtf8(R"SQL(CREATE TABLE IF NOT EXISTS "ObjectTable" ("Id" BIGSERIAL PRIMARY KEY, "AddressId" bigint NOT NULL, "ObjType" smallint NOT NULL DEFAULT 0, "Obj" character varying(40) DEFAULT ''::character varying, "AbonentId" bigint, "Sq" character varying(8) DEFAULT ''::character varying, "AbonentCode" character varying(15) DEFAULT ''::character varying, "Note" character varying(200) DEFAULT ''::character varying);
CREATE INDEX IF NOT EXISTS "ObjectTable_AddressId_idx" ON "ObjectTable" ("AddressId");
CREATE INDEX IF NOT EXISTS "ObjectTable_ObjType_idx" ON "ObjectTable" ("ObjType");
CREATE INDEX IF NOT EXISTS "ObjectTable_AbonentId_idx" ON "ObjectTable" ("AbonentId");
COMMENT ON TABLE "ObjectTable" IS 'Объекты (адреса)';
COMMENT ON COLUMN "ObjectTable"."Id" IS 'идентификатор';
COMMENT ON COLUMN "ObjectTable"."AddressId" IS 'ид адреса дома';
COMMENT ON COLUMN "ObjectTable"."ObjType" IS 'тип объекта';
COMMENT ON COLUMN "ObjectTable"."Obj" IS 'объект';
COMMENT ON COLUMN "ObjectTable"."AbonentId" IS 'ид абонента';
COMMENT ON COLUMN "ObjectTable"."AbonentCode" IS 'код абонента';
COMMENT ON COLUMN "ObjectTable"."Sq" IS 'площадь';
COMMENT ON COLUMN "ObjectTable"."Note" IS 'информация';
)SQL"),

    QString::fromUtf8(R"SQL(CREATE TABLE IF NOT EXISTS "DeviceTable" ("Id" BIGSERIAL PRIMARY KEY, "DevType" smallint NOT NULL DEFAULT 0, "ManId" character varying(3) NOT NULL DEFAULT 'QZV'::character varying, "IdentNum" numeric(8,0) NOT NULL DEFAULT 0, "Ver" smallint NOT NULL DEFAULT 0, "ZavNum" character varying(20) DEFAULT ''::character varying, "DateProizv" date, "ModelId" integer NOT NULL, "Status" smallint DEFAULT 0 NOT NULL, "ConnectType" smallint DEFAULT 0 NOT NULL, "TransKoef" integer DEFAULT 1 NOT NULL, "JsonData" json NOT NULL DEFAULT '{}'::json, "Note" character varying(200) DEFAULT ''::character varying);
CREATE INDEX IF NOT EXISTS "DeviceTable_DevType_idx" ON "DeviceTable" ("DevType");
CREATE INDEX IF NOT EXISTS "DeviceTable_ManId_idx" ON "DeviceTable" ("ManId");
CREATE INDEX IF NOT EXISTS "DeviceTable_IdentNum_idx" ON "DeviceTable" ("IdentNum");
CREATE INDEX IF NOT EXISTS "DeviceTable_Ver_idx" ON "DeviceTable" ("Ver");
CREATE INDEX IF NOT EXISTS "DeviceTable_ModelId_idx" ON "DeviceTable" ("ModelId");
CREATE INDEX IF NOT EXISTS "DeviceTable_IdentNum_ManId_DevType_Ver_idx" ON "DeviceTable" ("IdentNum", "ManId", "DevType", "Ver");
COMMENT ON TABLE "DeviceTable" IS 'Приборы учета';
COMMENT ON COLUMN "DeviceTable"."Id" IS 'идентификатор';
COMMENT ON COLUMN "DeviceTable"."DevType" IS 'тип';
COMMENT ON COLUMN "DeviceTable"."ManId" IS 'аббревиатура производителя';
COMMENT ON COLUMN "DeviceTable"."IdentNum" IS 'номер';
COMMENT ON COLUMN "DeviceTable"."Ver" IS 'версия';
COMMENT ON COLUMN "DeviceTable"."ZavNum" IS 'заводской номер';
COMMENT ON COLUMN "DeviceTable"."DateProizv" IS 'дата производства';
COMMENT ON COLUMN "DeviceTable"."ModelId" IS 'ид модели';
COMMENT ON COLUMN "DeviceTable"."Status" IS 'статус';
COMMENT ON COLUMN "DeviceTable"."ConnectType" IS 'тип подключения';
COMMENT ON COLUMN "DeviceTable"."TransKoef" IS 'коэффициент трансформации';
COMMENT ON COLUMN "DeviceTable"."JsonData" IS 'данные';
COMMENT ON COLUMN "DeviceTable"."Note" IS 'информация';
)SQL"),

    QString::fromUtf8(R"SQL(CREATE TABLE IF NOT EXISTS "ConcTable" ("Id" BIGSERIAL PRIMARY KEY, "MasterId" bigint DEFAULT NULL, "DeviceId" bigint NOT NULL, "Deveui" character varying(16) DEFAULT NULL, "Channel" smallint NOT NULL DEFAULT 0, "JsonData" json NOT NULL DEFAULT '{}'::json);
CREATE INDEX IF NOT EXISTS "ConcTable_DeviceId_idx" ON "ConcTable" ("DeviceId");
CREATE INDEX IF NOT EXISTS "ConcTable_MansterId_idx" ON "ConcTable" ("MasterId");
COMMENT ON TABLE "ConcTable" IS 'Концентраторы';
COMMENT ON COLUMN "ConcTable"."Id" IS 'идентификатор';
COMMENT ON COLUMN "ConcTable"."MasterId" IS 'ид концентратора';
COMMENT ON COLUMN "ConcTable"."DeviceId" IS 'ид устройства';
COMMENT ON COLUMN "ConcTable"."Deveui" IS 'ид LoRa';
COMMENT ON COLUMN "ConcTable"."Channel" IS 'канал';
COMMENT ON COLUMN "ConcTable"."JsonData" IS 'данные';
)SQL"),

    QString::fromUtf8(R"SQL(CREATE TABLE IF NOT EXISTS "TaskTable" ("Id" BIGSERIAL PRIMARY KEY, "DeviceId" bigint NOT NULL, "KortanNum" character varying(20) DEFAULT ''::character varying, "JsonTask" json NOT NULL);
CREATE INDEX IF NOT EXISTS "TaskTable_DeviceId_idx" ON "TaskTable" ("DeviceId");
COMMENT ON TABLE "TaskTable" IS 'Команды для ПУ';
COMMENT ON COLUMN "TaskTable"."Id" IS 'идентификатор';
COMMENT ON COLUMN "TaskTable"."DeviceId" IS 'ид прибора';
COMMENT ON COLUMN "TaskTable"."KortanNum" IS 'номер концентратора';
COMMENT ON COLUMN "TaskTable"."JsonTask" IS 'данные';
)SQL"),

    QString::fromUtf8(R"SQL(CREATE TABLE IF NOT EXISTS "LicAccountTable" ("Id" BIGSERIAL PRIMARY KEY, "ResCode" smallint NOT NULL, "ObjectId" bigint NOT NULL, "Name" character varying(20) NOT NULL);
CREATE INDEX IF NOT EXISTS "LicAccountTable_ResCode_idx" ON "LicAccountTable" ("ResCode");
CREATE INDEX IF NOT EXISTS "LicAccountTable_ObjectId_idx" ON "LicAccountTable" ("ObjectId");
COMMENT ON TABLE "LicAccountTable" IS 'Лицевые счета';
COMMENT ON COLUMN "LicAccountTable"."Id" IS 'идентификатор';
COMMENT ON COLUMN "LicAccountTable"."ResCode" IS 'код ресурса';
COMMENT ON COLUMN "LicAccountTable"."ObjectId" IS 'ид объекта';
COMMENT ON COLUMN "LicAccountTable"."Name" IS 'лицевой счет';
)SQL"),

    QString::fromUtf8(R"SQL(CREATE TABLE IF NOT EXISTS "InstallTable" ("Id" BIGSERIAL PRIMARY KEY, "DeviceId" bigint NOT NULL, "ObjectId" bigint NOT NULL, "DateInstall" date NOT NULL, "ArchiveId" bigint, "Actual" smallint DEFAULT 0 NOT NULL, "Note" character varying(200) DEFAULT ''::character varying);
CREATE INDEX IF NOT EXISTS "InstallTable_DeviceId_idx" ON "InstallTable" ("DeviceId");
CREATE INDEX IF NOT EXISTS "InstallTable_ObjectId_idx" ON "InstallTable" ("ObjectId");
COMMENT ON TABLE "InstallTable" IS 'Установка ПУ';
COMMENT ON COLUMN "InstallTable"."Id" IS 'идентификатор';
COMMENT ON COLUMN "InstallTable"."DeviceId" IS 'ид прибора';
COMMENT ON COLUMN "InstallTable"."ObjectId" IS 'ид объекта';
COMMENT ON COLUMN "InstallTable"."DateInstall" IS 'дата установки';
COMMENT ON COLUMN "InstallTable"."ArchiveId" IS 'ид показаний';
COMMENT ON COLUMN "InstallTable"."Actual" IS 'признак актуальности';
COMMENT ON COLUMN "InstallTable"."Note" IS 'информация';
)SQL"),

    QString::fromUtf8(R"SQL(CREATE TABLE IF NOT EXISTS "PoverkaTable" ("Id" BIGSERIAL PRIMARY KEY, "DeviceId" bigint NOT NULL, "DatePov" date NOT NULL, "ArchiveId" bigint, "Actual" smallint DEFAULT 0 NOT NULL, "Note" character varying(200) DEFAULT ''::character varying);
CREATE INDEX IF NOT EXISTS "PoverkaTable_DeviceId_idx" ON "PoverkaTable" ("DeviceId");
COMMENT ON TABLE "PoverkaTable" IS 'Поверка ПУ';
COMMENT ON COLUMN "PoverkaTable"."Id" IS 'идентификатор';
COMMENT ON COLUMN "PoverkaTable"."DeviceId" IS 'ид прибора';
COMMENT ON COLUMN "PoverkaTable"."DatePov" IS 'дата поверки';
COMMENT ON COLUMN "PoverkaTable"."ArchiveId" IS 'ид показаний';
COMMENT ON COLUMN "PoverkaTable"."Actual" IS 'признак актуальности';
COMMENT ON COLUMN "PoverkaTable"."Note" IS 'информация';
)SQL"),

    QString::fromUtf8(R"SQL(CREATE TABLE IF NOT EXISTS "ResCompanyTable" ("Id" BIGSERIAL PRIMARY KEY, "EMail" character varying(50) default ''::varchar, "Name" character varying(200) NOT NULL);
COMMENT ON TABLE "ResCompanyTable" IS 'Ресурсные организации';
COMMENT ON COLUMN "ResCompanyTable"."Id" IS 'идентификатор';
COMMENT ON COLUMN "ResCompanyTable"."EMail" IS 'почта';
COMMENT ON COLUMN "ResCompanyTable"."Name" IS 'название';
)SQL"),

    QString::fromUtf8(R"SQL(CREATE TABLE IF NOT EXISTS "LicResCompanyTable" ("Id" BIGSERIAL PRIMARY KEY, "ResCompanyId" bigint NOT NULL, "ObjectId" bigint NOT NULL, "DeviceId" bigint NOT NULL, "Name" character varying(200) NOT NULL);
CREATE INDEX IF NOT EXISTS "LicResCompanyTable_ResCompanyId_idx" ON "LicResCompanyTable" ("ResCompanyId");
CREATE INDEX IF NOT EXISTS "LicResCompanyTable_ObjectId_idx" ON "LicResCompanyTable" ("ObjectId");
CREATE INDEX IF NOT EXISTS "LicResCompanyTable_DeviceId_idx" ON "LicResCompanyTable" ("DeviceId");
COMMENT ON TABLE "LicResCompanyTable" IS 'Лицевые счета ресурсников';
COMMENT ON COLUMN "LicResCompanyTable"."Id" IS 'идентификатор';
COMMENT ON COLUMN "LicResCompanyTable"."ResCompanyId" IS 'ид ресурсной орг-ции';
COMMENT ON COLUMN "LicResCompanyTable"."ObjectId" IS 'ид объекта';
COMMENT ON COLUMN "LicResCompanyTable"."DeviceId" IS 'ид устройства';
COMMENT ON COLUMN "LicResCompanyTable"."Name" IS 'лицевой счет';
)SQL"),

    QString::fromUtf8(R"SQL(CREATE TABLE IF NOT EXISTS "TmpDevTable" ("Id" BIGSERIAL PRIMARY KEY, "DevType" smallint NOT NULL DEFAULT 0, "ManId" character varying(3) NOT NULL DEFAULT 'QZV'::character varying, "IdentNum" numeric(8,0) NOT NULL DEFAULT 0, "Ver" smallint NOT NULL DEFAULT 0, "ArcDate" timestamp without time zone NOT NULL, "RecDate" timestamp without time zone DEFAULT statement_timestamp() NOT NULL, "JsonErr" json NOT NULL, "JsonVal" json NOT NULL);
CREATE INDEX IF NOT EXISTS "TmpDevTable_DevType_idx" ON "TmpDevTable" ("DevType");
CREATE INDEX IF NOT EXISTS "TmpDevTable_ManId_idx" ON "TmpDevTable" ("ManId");
CREATE INDEX IF NOT EXISTS "TmpDevTable_IdentNum_idx" ON "TmpDevTable" ("IdentNum");
CREATE INDEX IF NOT EXISTS "TmpDevTable_Ver_idx" ON "TmpDevTable" ("Ver");
COMMENT ON TABLE "TmpDevTable" IS 'Приборы учета';
COMMENT ON COLUMN "TmpDevTable"."Id" IS 'идентификатор';
COMMENT ON COLUMN "TmpDevTable"."DevType" IS 'тип';
COMMENT ON COLUMN "TmpDevTable"."ManId" IS 'аббревиатура производителя';
COMMENT ON COLUMN "TmpDevTable"."IdentNum" IS 'номер';
COMMENT ON COLUMN "TmpDevTable"."Ver" IS 'версия';
COMMENT ON COLUMN "TmpDevTable"."ArcDate" IS 'дата показаний';
COMMENT ON COLUMN "TmpDevTable"."RecDate" IS 'дата записи';
COMMENT ON COLUMN "TmpDevTable"."JsonVal" IS 'показания json';
COMMENT ON COLUMN "TmpDevTable"."JsonErr" IS 'флаги ошибок json';
)SQL"),

    QString::fromUtf8(R"SQL(CREATE TABLE IF NOT EXISTS "AppeuiTable" ("Id" BIGSERIAL PRIMARY KEY, "Appeui" character varying(16) NOT NULL DEFAULT '0000000000000000'::character varying, "DataFormat" smallint NOT NULL DEFAULT 0, "ManufId" integer DEFAULT NULL, "JsonData" json NOT NULL DEFAULT '{}'::json);
CREATE INDEX IF NOT EXISTS "AppeuiTable_Appeui_idx" ON "AppeuiTable" ("Appeui");
CREATE INDEX IF NOT EXISTS "AppeuiTable_DataFormat_idx" ON "AppeuiTable" ("DataFormat");
CREATE INDEX IF NOT EXISTS "AppeuiTable_ManufId_idx" ON "AppeuiTable" ("ManufId");
COMMENT ON TABLE "AppeuiTable" IS 'Справочник AppEUI';
COMMENT ON COLUMN "AppeuiTable"."Id" IS 'идентификатор';
COMMENT ON COLUMN "AppeuiTable"."Appeui" IS 'AppEUI';
COMMENT ON COLUMN "AppeuiTable"."DataFormat" IS 'формат данных';
COMMENT ON COLUMN "AppeuiTable"."JsonData" IS 'доп.данные json';
)SQL"),
};

// Name templates of the per-year tables. Each template yields four tables, for years year-1
// through year+2, in both allTables and runSteps, so two templates give eight tables.
const QStringList yearTablesList = {
    QStringLiteral("ArchiveTable%YEAR%"),
    QStringLiteral("TechnicalTable%YEAR%"),
};

// Scripts of the yearly tables, still holding the year marker. findScript matches them by the
// template name as written here, with the marker unreplaced. runSteps replaces the marker only
// after splitting the script into statements.
const QStringList sqlCreateTablesYearList = {
    QString::fromUtf8(R"SQL(CREATE TABLE IF NOT EXISTS "ArchiveTable%YEAR%" ("Id" BIGSERIAL PRIMARY KEY, "DeviceId" bigint NOT NULL, "ArcDate" timestamp without time zone NOT NULL, "RecDate" timestamp without time zone DEFAULT statement_timestamp() NOT NULL, "JsonErr" json NOT NULL, "JsonVal" json NOT NULL);
CREATE INDEX IF NOT EXISTS "ArchiveTable%YEAR%_DeviceId_idx" ON "ArchiveTable%YEAR%" ("DeviceId");
CREATE INDEX IF NOT EXISTS "ArchiveTable%YEAR%_ArcDate_idx" ON "ArchiveTable%YEAR%" ("ArcDate");
CREATE INDEX IF NOT EXISTS "ArchiveTable%YEAR%_DeviceId_ArcDate_idx" ON "ArchiveTable%YEAR%" ("DeviceId", "ArcDate");
COMMENT ON TABLE "ArchiveTable%YEAR%" IS 'Архив показаний %YEAR%';
COMMENT ON COLUMN "ArchiveTable%YEAR%"."Id" IS 'идентификатор';
COMMENT ON COLUMN "ArchiveTable%YEAR%"."DeviceId" IS 'ид прибора';
COMMENT ON COLUMN "ArchiveTable%YEAR%"."ArcDate" IS 'дата показаний';
COMMENT ON COLUMN "ArchiveTable%YEAR%"."RecDate" IS 'дата записи';
COMMENT ON COLUMN "ArchiveTable%YEAR%"."JsonVal" IS 'показания json';
COMMENT ON COLUMN "ArchiveTable%YEAR%"."JsonErr" IS 'флаги ошибок json';
)SQL"),

    QString::fromUtf8(R"SQL(CREATE TABLE IF NOT EXISTS "TechnicalTable%YEAR%" ("Id" BIGSERIAL PRIMARY KEY, "DeviceId" bigint NOT NULL, "TechDate" timestamp without time zone NOT NULL, "RecDate" timestamp without time zone DEFAULT statement_timestamp() NOT NULL, "JsonVal" json NOT NULL);
CREATE INDEX IF NOT EXISTS "TechnicalTable%YEAR%_DeviceId_idx" ON "TechnicalTable%YEAR%" ("DeviceId");
CREATE INDEX IF NOT EXISTS "TechnicalTable%YEAR%_TechDate_idx" ON "TechnicalTable%YEAR%" ("TechDate");
CREATE INDEX IF NOT EXISTS "TechnicalTable%YEAR%_DeviceId_TechDate_idx" ON "TechnicalTable%YEAR%" ("DeviceId", "TechDate");
COMMENT ON TABLE "TechnicalTable%YEAR%" IS 'Технологические данные %YEAR%';
COMMENT ON COLUMN "TechnicalTable%YEAR%"."Id" IS 'идентификатор';
COMMENT ON COLUMN "TechnicalTable%YEAR%"."DeviceId" IS 'ид прибора';
COMMENT ON COLUMN "TechnicalTable%YEAR%"."TechDate" IS 'дата';
COMMENT ON COLUMN "TechnicalTable%YEAR%"."RecDate" IS 'дата записи';
COMMENT ON COLUMN "TechnicalTable%YEAR%"."JsonVal" IS 'данные';
)SQL"),
};

// Dynamic SQL: the result columns share their names with the table's columns,
// which static statements inside the function could not tell apart.
const QString getArchiveBody = QString::fromUtf8(R"SQL(
DECLARE
  year_from integer;
  year_to integer;
  cur_year integer;
  sql_text text;
BEGIN
  year_from := date_part('year', date_time_from)::integer;
  year_to := date_part('year', date_time_to)::integer;
  IF year_from > year_to THEN
    RAISE EXCEPTION 'datetime_from is greater than datetime_to';
  END IF;
  FOR cur_year IN year_from..year_to LOOP
    sql_text := 'SELECT "Id", "DeviceId", "ArcDate", "RecDate", "JsonErr", "JsonVal" FROM "ArchiveTable' || cur_year::text
      || '" WHERE ("DeviceId" = ' || object_id::text
      || ') AND ("ArcDate" BETWEEN ''' || to_char(date_time_from, 'YYYY-MM-DD HH24:MI:SS')
      || ''' AND ''' || to_char(date_time_to, 'YYYY-MM-DD HH24:MI:SS') || ''')';
    RAISE NOTICE '%', sql_text;
    RETURN QUERY EXECUTE sql_text;
  END LOOP;
END;
)SQL");

// The statement is run whole, never through splitScript, because the function body holds many ";"
// of its own. The text between the $BODY$ quotes is getArchiveBody itself, which functionCheckSql
// compares with the stored source. Changing the header's cost, row estimate, volatility, arguments
// or result columns therefore also requires the matching constants of that check to change, or the
// function is replaced on every check.
const QStringList sqlFunctionsList = {
    QStringLiteral("CREATE OR REPLACE FUNCTION public.get_archive(object_id bigint, date_time_from timestamp without time zone, date_time_to timestamp without time zone)\n"
                   "RETURNS TABLE(\"Id\" bigint, \"DeviceId\" bigint, \"ArcDate\" timestamp without time zone, \"RecDate\" timestamp without time zone, \"JsonErr\" json, \"JsonVal\" json)\n"
                   "LANGUAGE plpgsql\nCOST 100\nVOLATILE\nROWS 1000\nAS $BODY$")
        + getArchiveBody + QStringLiteral("$BODY$;"),
};

// Template for dropping one table by name, with %TABLE_NAME% to be replaced first. CASCADE also
// drops the objects that depend on the table.
const QString sqlDropTable = QStringLiteral("DROP TABLE IF EXISTS \"%TABLE_NAME%\" CASCADE;");

// Must equal the name in sqlCreateWatchTable's CREATE TABLE. runSteps looks for it among the
// present tables, and allTables adds it to the tables the quick check counts.
const QString watchTableName = QStringLiteral("WatchTable");

// One row per 20-byte signal-strength block: the time it was handled and its bytes.
const QString sqlCreateWatchTable = QString::fromUtf8(R"SQL(CREATE TABLE IF NOT EXISTS "WatchTable" ("Id" BIGSERIAL PRIMARY KEY, "WatchDate" timestamp without time zone NOT NULL, "JsonVal" json NOT NULL);
CREATE INDEX IF NOT EXISTS "WatchTable_WatchDate_idx" ON "WatchTable" ("WatchDate");
COMMENT ON TABLE "WatchTable" IS 'Уровень сигнала ПУ';
COMMENT ON COLUMN "WatchTable"."Id" IS 'идентификатор';
COMMENT ON COLUMN "WatchTable"."WatchDate" IS 'дата приема';
COMMENT ON COLUMN "WatchTable"."JsonVal" IS 'блок данных json';
)SQL");

} // namespace dbconst

namespace ostrel {

namespace {

// The tables whose older forms lack columns, and the columns the upgrade adds.
struct UpgradeColumn
{
    // Exact table name as in tablesList; runSteps selects the entries of a table by comparing with
    // it.
    const char *table;
    // Looked up by name in the record of a one-row select. upToDate joins it with the table as
    // "Table.Column".
    const char *column;
    // Null stands for the JsonData form, jsonDataAlter filled with the table name.
    const char *alter;    // adds the column
    // Null stands for jsonDataComment filled with the table name.
    const char *comment;  // its comment; a failure here is not an error
};

// Entries of one table run in this order, so DeviceTable gets ConnectType before JsonData. Each
// "Table.Column" pair must be unique. upToDate expects as many matching columns as there are
// entries, seven here, and a duplicate pair could match only once. That would make the quick check
// fail on every connection.
const UpgradeColumn upgradeColumns[] = {
    {"DeviceTable", "ConnectType",
     "alter table \"DeviceTable\" add column \"ConnectType\" smallint NOT NULL DEFAULT 0 ;",
     "COMMENT ON COLUMN \"DeviceTable\".\"ConnectType\" IS 'тип подключения';"},
    {"AbonentTable", "JsonData", nullptr, nullptr},
    {"CompanyTable", "JsonData", nullptr, nullptr},
    {"ModelTable", "JsonData", nullptr, nullptr},
    {"DeviceTable", "JsonData", nullptr, nullptr},
    {"ConcTable", "JsonData", nullptr, nullptr},
    {"AddressTable", "JsonData", nullptr, nullptr},
};

// Indexes added after databases were first made from the scripts: a table
// that exists without one gets it from the statement of its script; every
// yearly table, also of the years the check no longer keeps, as the reading
// side reads them all. They let the look-ups by device read only that
// device's entries, and the caller's look-up by login or e-mail only that
// subscriber's, whether or not the table has statistics yet (as after a
// bulk load).
struct AddedIndex
{
    // addedIndexValues turns it into an anchored pattern, with the marker becoming [0-9]+.
    const char *table;  // a yearly template holds the year placeholder
    // The suffix is taken as everything after the first table.size() characters. For
    // "AbonentTable_Mail_idx" that leaves "_Mail_idx".
    const char *index;  // the table's name followed by a suffix
};

// The order matters: missingIndexesSql reports each missing index by its 1-based position here,
// and addMissingIndexes maps that position back to an entry. Each name must also appear as "CREATE
// INDEX IF NOT EXISTS" in its table's script. Otherwise no statement is found and the index stays
// missing for upToDate. Names and patterns are joined with commas, so none may hold one.
const AddedIndex addedIndexes[] = {
    {"DeviceTable", "DeviceTable_IdentNum_ManId_DevType_Ver_idx"},
    {"AbonentTable", "AbonentTable_Mail_idx"},
    {"AbonentTable", "AbonentTable_Login_idx"},
    {"ArchiveTable%YEAR%", "ArchiveTable%YEAR%_DeviceId_ArcDate_idx"},
    {"TechnicalTable%YEAR%", "TechnicalTable%YEAR%_DeviceId_TechDate_idx"},
};

// %1 is the table name. The '{}' default fills the existing rows, which lets NOT NULL hold on a
// table that already has data.
const QString jsonDataAlter = QStringLiteral("alter table \"%1\" add column \"JsonData\" json NOT NULL DEFAULT '{}'::json ;");
// %1 is the table name; run through Steps::tolerate, so its failure keeps the added column.
const QString jsonDataComment = QString::fromUtf8("COMMENT ON COLUMN \"%1\".\"JsonData\" IS 'данные';");

// Serialises schema changes of concurrent first requests on one database.
const qint64 schemaLockKey = 0x4F5354524C534348LL;

// The declared form of get_archive as the catalog keeps it: argument and
// result column types (bigint 20, timestamp 1114, json 114), names and modes.
const QString functionArgTypes = QStringLiteral("{20,1114,1114,20,20,1114,1114,114,114}");
// Compared as text with the catalog's proargnames. The inputs come first, then the result columns,
// in declaration order.
const QString functionArgNames = QStringLiteral(
    "{object_id,date_time_from,date_time_to,Id,DeviceId,ArcDate,RecDate,JsonErr,JsonVal}");
// PostgreSQL's argument modes: i for an input argument, t for a column of the returned table,
// three inputs and six columns.
const QString functionArgModes = QStringLiteral("{i,i,i,t,t,t,t,t,t}");

// 1 when get_archive exists in this form with this body.
// Binds: argument types, names, modes, body.
const QString functionCheckSql = QStringLiteral(
    "SELECT count(*) FROM pg_proc p "
    "WHERE p.pronamespace = 'public'::regnamespace AND p.proname = 'get_archive' "
    "AND p.proallargtypes::text = ? AND p.proargnames::text = ? AND p.proargmodes::text = ? "
    "AND p.prosrc = ? AND p.prolang = (SELECT l.oid FROM pg_language l WHERE l.lanname = 'plpgsql') "
    "AND p.procost = 100 AND p.prorows = 1000 AND p.provolatile = 'v' AND p.proretset");

// Tables among a comma-separated list of names, as the connection sees them
// through its search_path (a view or a type of that name is no table).
const QString visibleTablesSql = QStringLiteral(
    "SELECT c.oid, c.relname FROM pg_class c WHERE c.relname = ANY (string_to_array(?, ',')) "
    "AND c.relkind IN ('r', 'p') AND pg_table_is_visible(c.oid)");

// The added indexes that are missing: the visible tables whose names match a
// pattern and that have no index of their name followed by the pattern's
// suffix. Binds: patterns, suffixes (comma-separated, in pairs).
const QString missingIndexesSql = QStringLiteral(
    "SELECT c.relname, w.n FROM pg_class c JOIN unnest(string_to_array(?, ','), string_to_array(?, ',')) "
    "WITH ORDINALITY AS w(pattern, suffix, n) ON c.relname ~ w.pattern "
    "WHERE c.relkind IN ('r', 'p') AND pg_table_is_visible(c.oid) AND NOT EXISTS (SELECT 1 FROM pg_index x "
    "JOIN pg_class i ON i.oid = x.indexrelid WHERE x.indrelid = c.oid AND i.relname = c.relname || w.suffix)");

// Everything the steps would add, in one catalog query: the tables, the
// upgrade columns ("Table.Column"), the missing added indexes and the
// function in its current form.
const QString quickCheckSql = QStringLiteral("WITH t AS (") + visibleTablesSql + QStringLiteral(
    ") SELECT (SELECT count(*) FROM t), "
    "(SELECT count(*) FROM t JOIN pg_attribute a ON a.attrelid = t.oid "
    "WHERE t.relname || '.' || a.attname = ANY (string_to_array(?, ',')) "
    "AND a.attnum > 0 AND NOT a.attisdropped), (SELECT count(*) FROM (") + missingIndexesSql
    + QStringLiteral(") m), (") + functionCheckSql + QStringLiteral(")");

// Copies text and replaces every year marker in the copy, leaving the argument unchanged. Text
// without a marker comes back as it was, which is how the fixed tables' patterns pass through.
QString withYear(const QString &text, const QString &year)
{
    return QString(text).replace(dbconst::yearPlaceholder, year);
}

// The binds of missingIndexesSql: a pattern of the table names of each added
// index ("^ArchiveTable[0-9]+$") and the suffix of its name.
QVariantList addedIndexValues()
{
    // Two lists kept in step, so that position k of both describes addedIndexes[k].
    QStringList patterns, suffixes;
    for (const AddedIndex &a : addedIndexes) {
        const QString table = QLatin1String(a.table);
        // For "ArchiveTable%YEAR%" this gives "^ArchiveTable[0-9]+$", which matches every yearly
        // archive table and nothing longer. For "DeviceTable" it gives "^DeviceTable$".
        patterns << QLatin1Char('^') + withYear(table, QStringLiteral("[0-9]+")) + QLatin1Char('$');
        // The suffix is measured against the template with its marker. "ArchiveTable%YEAR%" has 18
        // characters, so the index name yields "_DeviceId_ArcDate_idx".
        suffixes << QLatin1String(a.index).mid(table.size());
    }
    // Two binds: the patterns, then the suffixes, which missingIndexesSql splits and unnests side
    // by side.
    return {patterns.join(QLatin1Char(',')), suffixes.join(QLatin1Char(','))};
}

// The statement of the table's script that makes added index `a` on `table`.
QString addedIndexStatement(const AddedIndex &a, const QString &table)
{
    // at is the marker's position in the template, or -1 for a fixed table. It decides which
    // script list is searched and where the year digits begin in the real table name.
    const QString templ = QLatin1String(a.table);
    const int at = templ.indexOf(dbconst::yearPlaceholder);
    // The script is found by the template name with its marker unreplaced, as it is written in the
    // list.
    const QString script = Schema::findScript(at < 0 ? dbconst::sqlCreateTablesList : dbconst::sqlCreateTablesYearList, templ);
    // Searched with the index name as in the script, its marker still unreplaced.
    const QString key = QStringLiteral("CREATE INDEX IF NOT EXISTS \"%1\"").arg(QLatin1String(a.index));
    for (const QString &piece : Schema::splitScript(script))
        if (piece.contains(key))
            return at < 0 ? piece : withYear(piece, table.mid(at));
    // An empty string when the script has no such statement; addMissingIndexes skips it.
    return QString();
}

QVariantList functionValues()
{
    // The four binds of functionCheckSql in its order: types, names, modes, body. upToDate appends
    // them after the tables, columns and index binds, matching the order of the "?" in
    // quickCheckSql.
    return {functionArgTypes, functionArgNames, functionArgModes, dbconst::getArchiveBody};
}

QString firstLine(const QString &sql)
{
    // For an error report: the first line after leading blanks, at most 100 characters. A whole
    // create script is thus reported as the start of its CREATE TABLE line.
    return sql.trimmed().section(QLatin1Char('\n'), 0, 0).left(100);
}

// Runs the steps of one unit of work inside a savepoint, so that a failing
// statement neither aborts the surrounding transaction nor leaves half a table.
class Steps
{
public:
    // Holds references only, so it must not outlive the database unit or the result, both owned by
    // runSteps' caller.
    Steps(Database &db, SchemaResult &res) : m_db(db), m_res(res) {}

    // Only opening the savepoint is checked. release and undo ignore their outcome. Between begin
    // and release or undo, script must not be called, as it reuses the same savepoint name.
    bool begin() { return record(m_db.savepoint(stepSavepoint)); }
    void release() { m_db.release(stepSavepoint); }
    void undo() { m_db.rollbackTo(stepSavepoint); }

    // Executes one statement (fixed text); on failure records the error once.
    bool exec(const QString &sql, QSqlQuery *out = nullptr) { return record(m_db.exec(sql, {}, out)); }

    // A statement whose failure is tolerated (column comments of the upgrade).
    void tolerate(const QString &sql)
    {
        // A savepoint of its own, with a name different from the step's. A failed statement in
        // PostgreSQL aborts the transaction until a rollback, so without it every later step would
        // fail too. Its failure is never recorded in the result.
        m_db.savepoint(optionalSavepoint);
        if (m_db.exec(sql) == 0)
            m_db.release(optionalSavepoint);
        else
            m_db.rollbackTo(optionalSavepoint);
    }

    // Runs a whole script as one unit; true when every statement succeeded.
    bool script(const QStringList &statements)
    {
        // All or nothing: the first failing statement rolls back those before it, so a table never
        // stays without its indexes or comments. The error is recorded by exec. An empty list
        // opens and releases the savepoint and returns true.
        if (!begin())
            return false;
        for (const QString &s : statements) {
            if (!exec(s)) {
                undo();
                return false;
            }
        }
        release();
        return true;
    }

private:
    // Only the first failure of the whole check is kept, since later ones may merely follow from
    // it. Code 0 means success, and the return value is that test.
    bool record(quint16 code)
    {
        if (code != 0 && m_res.code == 0) {
            m_res.code = ErrQueryFailed;
            // Taken from the unit straight after the failing call, while the error and the
            // statement are still its latest.
            m_res.errorText = m_db.lastError();
            m_res.failedStatement = firstLine(m_db.lastStatement());
        }
        return code == 0;
    }

    // Two fixed names, distinct so that a tolerated statement inside an open step leaves the
    // step's savepoint in place.
    const QString stepSavepoint = QStringLiteral("ostrel_schema_step");
    const QString optionalSavepoint = QStringLiteral("ostrel_schema_optional");
    Database &m_db;
    SchemaResult &m_res;
};

// The result's error fields of a catalog query that failed.
void catalogFailure(Database &db, const QString &sql, SchemaResult &res)
{
    // Unlike Steps::record, it overwrites any earlier error. It reports the query's own text, not
    // the unit's last statement.
    res.code = ErrQueryFailed;
    res.errorText = db.lastError();
    res.failedStatement = firstLine(sql);
}

// Runs a catalog query on `q`; false with the result's error fields set when it fails.
bool catalogQuery(Database &db, const QString &sql, const QVariantList &values, SchemaResult &res, QSqlQuery &q)
{
    // The results stay on q for the caller to read. A nonzero code from exec means failure.
    if (db.exec(sql, values, &q) == 0)
        return true;
    catalogFailure(db, sql, res);
    return false;
}

// The schema steps, run under the lock inside the caller's transaction.
// Indexes added since a table was made. Building one holds writes to its
// table until the check commits, once, on the first connection after the
// upgrade. False when a step failed.
bool addMissingIndexes(Database &db, Steps &steps, SchemaResult &res)
{
    // Names the visible tables that match an added index's pattern yet lack that index. A yearly
    // table of any year is found, not only the four years the check creates.
    QSqlQuery missing(db.connection());
    if (!catalogQuery(db, missingIndexesSql, addedIndexValues(), res, missing))
        return false;
    // Every row is read before the first index is built.
    QStringList statements;
    while (missing.next()) {
        // The ordinality from WITH ORDINALITY, counting from 1. For example, n = 4 selects
        // addedIndexes[3], the archive index, built for the table in column 0. A value outside the
        // list is ignored.
        const int n = missing.value(1).toInt();
        if (n >= 1 && n <= int(std::size(addedIndexes)))
            statements << addedIndexStatement(addedIndexes[n - 1], missing.value(0).toString());
    }
    // Each index is its own unit, so a failure undoes only that index. The first failure ends the
    // step and returns false, and the later indexes are not tried.
    for (const QString &statement : statements)
        if (!statement.isEmpty() && !steps.script(QStringList{statement}))
            return false;
    return true;
}

// The function: replaced only when missing or different, since replacing it
// while others run it fails with "tuple concurrently updated".
void makeFunction(Database &db, Steps &steps, SchemaResult &res)
{
    // Counts get_archive rows matching every stored property: types, names, modes, body, language,
    // cost, rows, volatility and returning a set.
    const Lookup function = db.lookup(functionCheckSql, functionValues());
    // A failed catalog query is reported and the function is left as it is.
    if (function.isFailed()) {
        catalogFailure(db, functionCheckSql, res);
        return;
    }
    // 0 when the function is absent or differs in any of those properties. Only then is it created
    // or replaced.
    if (function.row().value(0).toLongLong() == 1)
        return;
    // A failure is recorded by the step, and nothing follows it, as this is the last step.
    for (const QString &f : dbconst::sqlFunctionsList)
        if (!steps.script(QStringList{f}))
            return;
}

// Stages run in this order: read the present tables, handle the fixed tables, create WatchTable,
// create the yearly tables, add the missing indexes, then the function. A failure ends the run at
// once. Units finished before it stay in place and are committed by check. Only the errors of the
// catalog queries and the steps reach res.
void runSteps(Database &db, int year, SchemaResult &res)
{
    Steps steps(db, res);
    QSqlQuery tables(db.connection());
    // One bind: every name from allTables, joined with commas. The result lists those that exist
    // as visible tables.
    if (!catalogQuery(db, visibleTablesSql, {Schema::allTables(year).join(QLatin1Char(','))}, res, tables))
        return;
    QStringList present;
    while (tables.next())
        present << tables.value(1).toString();
    // Releases the result set before the steps run further statements on the same connection.
    tables.clear();

    // Fixed tables: create the missing, upgrade the existing.
    for (const QString &name : dbconst::tablesList) {
        // A missing table is created from its whole script in one unit. For UserTable that script
        // also inserts its first user row, so the row is added only when the table itself is
        // created.
        if (!present.contains(name)) {
            const QString script = Schema::findScript(dbconst::sqlCreateTablesList, name);
            if (script.isEmpty())
                continue;
            if (!steps.script(Schema::splitScript(script)))
                return;
            // A newly created table already has every column, so it skips the upgrade below.
            continue;
        }
        // Only tables named in upgradeColumns are examined. DeviceTable matches two entries,
        // UserTable none.
        bool upgradable = false;
        for (const UpgradeColumn &u : upgradeColumns)
            upgradable |= (name == QLatin1String(u.table));
        if (!upgradable)
            continue;
        // One unit per table, so all columns added to it commit or roll back together.
        if (!steps.begin())
            return;
        QSqlQuery cols(db.connection());
        // The result's record carries the table's column names even when the table has no rows. If
        // the select fails, the table is left unexamined, upgradeFailed is set and the run ends.
        if (!steps.exec(QStringLiteral("select * from \"%1\" limit 1;").arg(name), &cols)) {
            steps.undo();
            res.upgradeFailed = true;
            return;
        }
        const QSqlRecord rec = cols.record();
        for (const UpgradeColumn &u : upgradeColumns) {
            // Skips the entries of other tables and columns that already exist, so a second run
            // adds nothing.
            if (name != QLatin1String(u.table) || rec.indexOf(QLatin1String(u.column)) >= 0)
                continue;
            const QString alter = u.alter ? QString::fromUtf8(u.alter) : jsonDataAlter.arg(name);
            // If DeviceTable gains ConnectType and then fails to gain JsonData, undo drops
            // ConnectType as well. upgradeFailed marks that a column is still missing.
            if (!steps.exec(alter)) {
                steps.undo();
                res.upgradeFailed = true;
                return;
            }
            steps.tolerate(u.comment ? QString::fromUtf8(u.comment) : jsonDataComment.arg(name));
        }
        // Keeps the added columns; a table that needed none gets only the savepoint opened and
        // released.
        steps.release();
    }

    // Created from its own script in one unit, and only when absent.
    if (!present.contains(dbconst::watchTableName)
        && !steps.script(Schema::splitScript(dbconst::sqlCreateWatchTable)))
        return;

    // Yearly tables: every archive year first, then every technical year.
    for (const QString &templ : dbconst::yearTablesList) {
        // The same four years as allTables: year-1 to year+2. The ranges must stay equal.
        // Otherwise upToDate counts tables that this loop never creates, or misses tables it does
        // create.
        for (int y = year - 1; y <= year + 2; ++y) {
            if (present.contains(Schema::yearTableName(templ, y)))
                continue;
            const QString script = Schema::findScript(dbconst::sqlCreateTablesYearList, templ);
            if (script.isEmpty())
                continue;
            // The marker is replaced statement by statement after splitting, including in index
            // names and comment texts. The year digits hold no ";", so the split is the same
            // either way.
            QStringList statements = Schema::splitScript(script);
            for (QString &s : statements)
                s.replace(dbconst::yearPlaceholder, QString::number(y));
            if (!steps.script(statements))
                return;
        }
    }

    // The function is handled only when every index step succeeded.
    if (addMissingIndexes(db, steps, res))
        makeFunction(db, steps, res);
}

} // namespace

// Matches the name inside its double quotes, so a search for "ResCompanyTable" does not hit the
// script of "LicResCompanyTable", where a "c" and not a quote comes before the R. The first
// matching script wins; an empty string means none.
QString Schema::findScript(const QStringList &scripts, const QString &name)
{
    const QString key = QStringLiteral("CREATE TABLE IF NOT EXISTS \"%1\"").arg(name);
    for (const QString &s : scripts)
        if (s.contains(key))
            return s;
    return QString();
}

// Splits at every ";" whether or not it stands inside quotes, hence the rule on the scripts. For
// "A;\nB;\n", the pieces are "A" and "\nB", while the last piece "\n" is dropped. The kept pieces
// are not trimmed.
QStringList Schema::splitScript(const QString &script)
{
    QStringList out;
    // A piece of blanks alone is an empty query, which the driver reports as a failure.
    for (const QString &piece : script.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        if (!piece.trimmed().isEmpty())
            out << piece;
    return out;
}

// Replaces the marker with the year's decimal digits. Any year is accepted; only the caller's
// range limits it.
QString Schema::yearTableName(const QString &templ, int year)
{
    return withYear(templ, QString::number(year));
}

// In order: the 18 fixed tables, WatchTable, then each template's four years, 27 names in all.
// upToDate compares this count with the tables it finds.
QStringList Schema::allTables(int year)
{
    QStringList out = dbconst::tablesList;
    out << dbconst::watchTableName;
    for (const QString &templ : dbconst::yearTablesList)
        for (int y = year - 1; y <= year + 2; ++y)
            out << yearTableName(templ, y);
    return out;
}

Lookup Schema::tableExist(QSqlDatabase &db, const QString &name)
{
    // A closed connection gives a failed lookup without any query.
    if (!db.isOpen())
        return Lookup::failed(ErrNoDbConnection);
    Database unit(db.connectionName());
    // Found only for a table of this exact name, ordinary or partitioned, that the connection's
    // search_path reaches. A view or a table hidden behind another schema does not count.
    return unit.lookup(QStringLiteral("SELECT 1 FROM pg_class c WHERE c.relname = ? AND c.relkind IN ('r', 'p') "
                                      "AND pg_table_is_visible(c.oid)"),
                       {name});
}

// One catalog round trip decides whether check may return at once. The quick check itself does not
// check that the connection is open; check does that before calling it.
bool Schema::upToDate(QSqlDatabase &db, int year)
{
    const QStringList tables = allTables(year);
    QStringList columns;
    for (const UpgradeColumn &u : upgradeColumns)
        columns << QLatin1String(u.table) + QLatin1Char('.') + QLatin1String(u.column);
    Database unit(db.connectionName());
    // Eight binds in quickCheckSql's order: the table names, the "Table.Column" pairs, the two
    // added-index lists and the four function values.
    const Lookup counts = unit.lookup(quickCheckSql, QVariantList{tables.join(QLatin1Char(',')),
                                                                  columns.join(QLatin1Char(','))}
                                                         + addedIndexValues() + functionValues());
    // Not known to be up to date: the whole check runs, and answers a failure of its own.
    if (!counts.isFound())
        return false;
    const QSqlRecord &row = counts.row();
    // All four must hold: 27 tables visible, all 7 upgrade columns present, no added index
    // missing, and the function found once. For example, if next year's archive table is absent,
    // the first count is 26, and the full check runs.
    return row.value(0).toLongLong() == tables.size() && row.value(1).toLongLong() == columns.size()
           && row.value(2).toLongLong() == 0 && row.value(3).toLongLong() == 1;
}

// Returns code 0 with changed false when nothing needed checking. A changed result means the full
// steps ran, not that they altered anything. On failure, code, errorText and failedStatement
// describe the first error, and upgradeFailed tells whether a column upgrade failed.
SchemaResult Schema::check(QSqlDatabase &db, int year)
{
    SchemaResult res;
    if (!db.isOpen()) {
        res.code = ErrNoDbConnection;
        return res;
    }
    // The quick check runs outside the lock. Its answer only decides whether the locked steps run,
    // and those read the catalog again.
    if (upToDate(db, year))
        return res;

    res.changed = true;
    Database unit(db.connectionName());
    // The steps run under the schema lock key. A second caller arriving meanwhile finds, after the
    // first commits, every table present, so its steps add nothing.
    const quint16 code = unit.lockedTransaction({schemaLockKey}, {[&]() -> quint16 {
        // "already exists, skipping" notices of the steps would only reach standard error.
        unit.exec(QStringLiteral("SET LOCAL client_min_messages = warning"));
        runSteps(unit, year, res);
        // Steps that succeeded before a failure are kept, whole tables only.
        return 0;
    }});
    // A nonzero code here comes from the transaction or the lock themselves, since the body always
    // returns 0. Their error is reported only when no step failed first, keeping the earlier error
    // that explains the rest.
    if (code != 0 && res.code == 0) {
        res.code = ErrQueryFailed;
        res.errorText = unit.lastError();
        res.failedStatement = firstLine(unit.lastStatement());
    }
    return res;
}

} // namespace ostrel
